# tarsel_add_gtest(NAME [SANITISE [OPTIMISED_DRIVER]] SOURCES... LIBS ...): one
# GoogleTest executable per component, registered with CTest.
#
# SANITISE marks the executables the sanitised build also builds and runs,
# and whose own code the boundary-sanitised build instruments:
# those of code that handles raw buffers, indices and lifetimes (the file and
# text readers, the data directory, caches, the worker pool, the jets and the
# C boundary, whose tests drive the whole engine through it). The engine's
# libraries are instrumented whole in that build; leaving out the test
# drivers of the purely numerical code roughly halves its compile time.
#
# Test drivers are compiled at -O1 (the instrumented ones of the boundary-
# sanitised build at -O0 or -Og, see below): the code under test keeps
# its own optimisation (the libraries are -O3 in Release), and -O3 on the
# drivers' large typed tests only costs compile time.
#
# The drivers use no precompiled header: a unity batch parses GoogleTest once
# for eight files already, and GCC's .gch differs from build to build, so
# ccache (which hashes it) missed every driver in a fresh clone.
#
# Under the sanitisers the drivers leave out the UBSan checks that AddressSanitizer
# already covers in practice (null and object-size: the access itself is
# caught) or that x86-64 never faults on (alignment, pointer-overflow); they
# nearly halve the drivers' compile time. The engine's own code keeps them.
set(TARSEL_TEST_OPTIONS -O1)
if(TARSEL_SANITIZE)
  list(APPEND TARSEL_TEST_OPTIONS -fno-sanitize=alignment,null,object-size,pointer-overflow)
endif()
if(TARSEL_BUILD_TESTS AND TARSEL_SANITIZE_BOUNDARIES)
  # The instrumented drivers of the boundary-sanitised build are compiled at
  # -O0: their own code only sets up cases and compares, the code under test
  # keeps its level, and optimising the sanitisers' checks of the drivers'
  # many assertions was most of their compile time (-O1 took 1.5 to 2.4
  # times as long).
  #
  # OPTIMISED_DRIVER: a driver that runs the instrumented readers and caches
  # in long loops is compiled at -Og instead. The linker keeps the driver's
  # own copies of the standard library and JSON templates that the readers
  # call out of line (the driver's objects come first on the link line), so
  # at -O0 the readers ran at -O0 speed there: -Og halves those tests' run
  # time for a few seconds more of compilation.
  set(TARSEL_BOUNDARY_TEST_OPTIONS ${TARSEL_BOUNDARY_SANITISE_FLAGS}
      -fno-sanitize=alignment,null,object-size,pointer-overflow)
endif()

function(tarsel_add_gtest name)
  if(NOT TARSEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SANITISE;OPTIMISED_DRIVER" "" "SOURCES;LIBS" ${ARGN})
  if(TARSEL_SANITIZE AND NOT T_SANITISE)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  tarsel_unity(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${TARSEL_SOURCE_ROOT})
  if(TARSEL_SANITIZE_BOUNDARIES AND T_SANITISE)
    if(T_OPTIMISED_DRIVER)
      target_compile_options(${name} PRIVATE -Og ${TARSEL_BOUNDARY_TEST_OPTIONS})
    else()
      target_compile_options(${name} PRIVATE -O0 ${TARSEL_BOUNDARY_TEST_OPTIONS})
    endif()
  else()
    target_compile_options(${name} PRIVATE ${TARSEL_TEST_OPTIONS})
  endif()
  if(T_SANITISE)
    # Remembered for tarsel_uninstrumented_test_sources.
    set_property(DIRECTORY APPEND PROPERTY TARSEL_SANITISED_TEST_SOURCES ${T_SOURCES})
  endif()
  if(TARSEL_SANITIZE OR TARSEL_SANITIZE_BOUNDARIES)
    # A sanitised process takes about 0.1 to 0.3 s to start and stop (the
    # leak check at exit), more than most tests take to run: the executable
    # runs in a few shards instead of once per test.
    set(shards 4)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES ENVIRONMENT
        "TARSEL_SOURCE_ROOT=${TARSEL_SOURCE_ROOT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TARSEL_SOURCE_ROOT=${TARSEL_SOURCE_ROOT}")
  endif()
endfunction()

# tarsel_uninstrumented_test_sources(SOURCES...): test files whose own code is
# an independent oracle (Eigen's decompositions) compile without the
# sanitisers. The code they test is still instrumented, and instrumenting
# Eigen's templates tripled the sanitised build's slowest file. Call it after
# the tarsel_add_gtest that lists them. Only the files of instrumented
# drivers need it: the others are plain already. They keep -O1 under the boundary sanitiser too: Eigen
# leans on inlining, and uninstrumented code gains nothing from -O0.
function(tarsel_uninstrumented_test_sources)
  if(NOT (TARSEL_SANITIZE OR TARSEL_SANITIZE_BOUNDARIES))
    return()
  endif()
  get_property(sanitised DIRECTORY PROPERTY TARSEL_SANITISED_TEST_SOURCES)
  foreach(source IN LISTS ARGN)
    if(source IN_LIST sanitised)
      set_source_files_properties(${source} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES
                                  COMPILE_OPTIONS "-fno-sanitize=all;-O1")
    endif()
  endforeach()
endfunction()
