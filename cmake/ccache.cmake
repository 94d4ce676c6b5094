# ccache with paths made relative to the source tree, so that a fresh clone in
# another folder still hits the cache filled by an earlier one.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  # Debug info records the build directory, and __FILE__ (GoogleTest's
  # assertions) the path a unity batch includes a source by, which is
  # absolute; map both away so objects do not differ between clones.
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -fdebug-prefix-map=${CMAKE_BINARY_DIR}=./build
                      -fmacro-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -fmacro-prefix-map=${CMAKE_BINARY_DIR}=./build)
endif()
