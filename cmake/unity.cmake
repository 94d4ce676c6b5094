# Unity builds: a target's sources are compiled a few at a time as one unit,
# so the heavy headers nearly every file includes (Eigen, the engine's
# vocabulary, GoogleTest) are parsed and their common templates instantiated
# once per batch instead of once per file. On two cores this is the largest
# share of a cold build.
#
# Sources with options of their own (the boundary-sanitised readers and the
# uninstrumented oracle tests) are left out by CMake and compile alone, as do
# the per-width jet instantiation units: their time is their own code
# generation, and batching them would only lengthen the build's longest step.
#
# Every batched unit defines TARSEL_UNITY_ID to a name of its own. A file
# whose internal names could meet another file's (the test drivers' helpers
# and constants) keeps them in `namespace { namespace TARSEL_UNITY_ID {`:
# still internal linkage, and never visible to, nor an overload candidate
# for, the other files of its batch. Outside a batch the name is just a
# namespace inside the anonymous one.
option(TARSEL_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(TARSEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity-build unit")

#
# tarsel_unity(TARGET [ALONE sources...] [HOT regex]): ALONE names the engine's sources
# whose file-local helpers or constants share a name with another file's of
# the same target (a kNaN, an engine_text of another signature); they compile
# alone, as before, rather than risk one file's helper standing in for
# another's. HOT is a regular expression for the sources of the hot paths
# (the integrator step, the force model, the step-end event detectors, the
# ephemeris lookup, light time): they compile alone too, because GCC's
# inlining limits apply per unit, and in a large unit they cut the inlining
# the step's speed was measured with. Call it in the directory that made the
# target, after its last source is added; the test drivers get it from
# tarsel_add_gtest.
function(tarsel_unity target)
  if(NOT TARSEL_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(U "" "HOT" "ALONE" ${ARGN})
  if(U_ALONE)
    set_source_files_properties(${U_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set_property(TARGET ${target} PROPERTY TARSEL_UNITY_HOT "${U_HOT}")
  # Batched when the directory is done, so that sources another call marks
  # ALONE later (a sanitised object library takes its sources from a target
  # whose call comes after) are seen.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tarsel_unity_batches [[${target}]])")
endfunction()

function(_tarsel_unity_batches target)
  get_target_property(U_HOT ${target} TARSEL_UNITY_HOT)
  # The batches are written here rather than by CMake's own unity build,
  # whose batch files include each source by its absolute path: those differ
  # between checkouts, so the compiler cache could not match a fresh clone's
  # batches by their text and had to run the preprocessor on each. Ours name
  # each source relative to the source root (found through -iquote), so a
  # batch's text is the same in every checkout.
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(alone FALSE)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<"
       OR source MATCHES "(_width_[0-9]+|_jets(_[a-z]+)?)\\.cpp$" OR (U_HOT AND source MATCHES "${U_HOT}"))
      set(alone TRUE)
    else()
      file(RELATIVE_PATH relative "${TARSEL_SOURCE_ROOT}" "${absolute}")
      if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
        set(alone TRUE)  # outside the source tree (a generated source)
      endif()
      # Sources with options of their own compile alone, as CMake's unity
      # build would leave them.
      foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                       INCLUDE_DIRECTORIES)
        get_source_file_property(value "${absolute}" ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept "${source}")
    else()
      list(APPEND batched "${relative}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(directory "${CMAKE_CURRENT_BINARY_DIR}/TarselUnity/${target}")
  set(index 0)
  set(position 0)
  set(text "")
  foreach(relative IN LISTS batched)
    string(MD5 id "${relative}")
    string(APPEND text "/* ${relative} */\n#undef TARSEL_UNITY_ID\n#define TARSEL_UNITY_ID unity_${id}\n"
                       "#include \"${relative}\"\n\n")
    math(EXPR position "${position} + 1")
    math(EXPR seen "${index} * ${TARSEL_UNITY_BATCH_SIZE} + ${position}")
    if(position EQUAL TARSEL_UNITY_BATCH_SIZE OR seen EQUAL count)
      set(batch "${directory}/unity_${index}.cxx")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "/* generated by tarsel_unity */\n\n${text}" @ONLY)
      set_source_files_properties("${batch}" PROPERTIES COMPILE_OPTIONS "-iquote;${TARSEL_SOURCE_ROOT}")
      list(APPEND kept "${batch}")
      math(EXPR index "${index} + 1")
      set(position 0)
      set(text "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# tarsel_build_path_source(SOURCE DEFINITIONS...): SOURCE alone is compiled
# with DEFINITIONS, absolute paths of the build tree (a library the code opens
# at run time), and outside any unity batch. The paths differ between
# checkouts: confined to one small unit, they keep every other object the
# same, so the compiler cache serves a fresh clone.
function(tarsel_build_path_source source)
  set_source_files_properties(${source} PROPERTIES
    COMPILE_DEFINITIONS "${ARGN}"
    SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
