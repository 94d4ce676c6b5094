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
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TARSEL_UNITY_BATCH_SIZE}
    UNITY_BUILD_UNIQUE_ID TARSEL_UNITY_ID)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "(_width_[0-9]+|_jets(_[a-z]+)?)\\.cpp$" OR (U_HOT AND source MATCHES "${U_HOT}"))
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
