# TARSEL_SANITIZE_BOUNDARIES: one optimised build whose code that meets
# outside bytes is instrumented with AddressSanitizer and UndefinedBehavior-
# Sanitizer: the file and text readers and writers, the data directory and
# its caches, the observation readers, the C boundary, and the test drivers
# marked SANITISE. The numerical engine (integrators, force model,
# propagation, events, fits) stays uninstrumented at full speed: instrumented
# and plain objects link into one program, and every executable carries the
# sanitiser runtimes. A second, wholly instrumented build of the engine (the
# TARSEL_SANITIZE build, scripts/sanitise) would cost the test command as much
# compile time again.
# GCC's may-be-uninitialized analysis sees through the instrumentation at -O3
# and warns inside the standard library's own headers (std::regex, std::function).
#
# A failed UndefinedBehaviorSanitizer check traps here instead of calling the
# runtime. The runtime's call needs a record per check (the file, line and
# types), which AddressSanitizer then pads and registers as a global of its
# own: libtarsel carried 15 MB of them and 540 000 relocations, and every
# instrumented program (the probes the tests start some 300 times, every
# interpreter that loads libtarsel) spent most of its 150 to 300 ms start-up
# relocating them. With traps libtarsel is 25 MB with 14 000 relocations and
# a probe starts in about 40 ms. Every check still runs and still stops the
# process: the test command sets handle_sigill=1, so AddressSanitizer
# reports the trap ("ILL") with its stack. The wholly instrumented build
# (scripts/sanitise) keeps the worded reports, with file and line, for
# looking into one.
set(TARSEL_BOUNDARY_SANITISE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -fsanitize-undefined-trap-on-error -Wno-maybe-uninitialized)
if(TARSEL_SANITIZE_BOUNDARIES)
  if(TARSEL_SANITIZE OR TARSEL_FUZZ)
    message(FATAL_ERROR "TARSEL_SANITIZE_BOUNDARIES is for the optimised build; TARSEL_SANITIZE instruments everything")
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# tarsel_sanitise_boundary_sources(TARGET INCLUDE regex [EXCLUDE regex]):
# instruments the target's sources whose path (as listed in the target)
# matches INCLUDE and not EXCLUDE. Call it in the directory that made the
# target, after its last source is added.
#
# Instrumented code is compiled at -O1, as the test drivers are: this build
# exists to check it, not to time it, and the sanitisers' checks at -O3 make
# these units (the Parquet and JSON codecs, the C boundary, the module's
# conversions) take nearly twice as long to compile. The numerical engine is
# not instrumented and keeps the build type's level; other builds keep it
# everywhere.
function(tarsel_sanitise_boundary_sources target)
  if(NOT TARSEL_SANITIZE_BOUNDARIES)
    return()
  endif()
  cmake_parse_arguments(S "" "INCLUDE;EXCLUDE" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  set(chosen "")
  set(all_chosen TRUE)
  foreach(source IN LISTS sources)
    if(source MATCHES "${S_INCLUDE}" AND NOT (S_EXCLUDE AND source MATCHES "${S_EXCLUDE}"))
      list(APPEND chosen ${source})
    else()
      set(all_chosen FALSE)
    endif()
  endforeach()
  # A target instrumented whole takes the flags as its own, so its sources
  # stay alike and a unity build can still batch them (see unity.cmake);
  # options on single sources keep those sources out of the batches.
  if(all_chosen)
    target_compile_options(${target} PRIVATE ${TARSEL_BOUNDARY_SANITISE_FLAGS} -O1)
    return()
  endif()
  if(NOT chosen)
    return()
  endif()
  # Otherwise the instrumented sources move to an object library of their own
  # that takes the flags as its own (and the target's include directories,
  # definitions and libraries), so they too compile in batches.
  set(boundary ${target}_boundary)
  add_library(${boundary} OBJECT ${chosen})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(values ${target} ${property})
    if(values)
      set_property(TARGET ${boundary} PROPERTY ${property} ${values})
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    target_link_libraries(${boundary} PRIVATE ${libraries})
  endif()
  target_compile_options(${boundary} PRIVATE ${TARSEL_BOUNDARY_SANITISE_FLAGS} -O1)
  tarsel_unity(${boundary})
  list(REMOVE_ITEM sources ${chosen})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${boundary}>)
endfunction()
