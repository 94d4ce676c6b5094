# Writes OUTPUT with the seven-digit abbreviation of the source revision and
# whether the checkout's tracked files differ from it, or a fixed placeholder
# (unchanged) outside a git checkout. Run at build time; the file is
# rewritten only when either changed, so an unchanged tree rebuilds nothing.
#
# A tree has changes when a tracked file differs from the revision, staged or
# not. Untracked files do not count: a build directory or a scratch file in
# the checkout changes none of the sources the build compiled (the same rule
# as git describe --dirty). The status is asked without optional locks, so a
# build never writes into the checkout's index.
set(rev "0000000")
set(changed 0)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(rev "${out}")
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A status that cannot be had says nothing either way: the revision
    # alone is reported.
    if(rc EQUAL 0 AND NOT status STREQUAL "")
      set(changed 1)
    endif()
  endif()
endif()
set(content "#pragma once\n#define TARSEL_SOURCE_REVISION \"${rev}\"\n#define TARSEL_SOURCE_CHANGED ${changed}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
