# Runs git_revision.cmake on throw-away trees in WORK and checks what it
# writes: no checkout gives the placeholder; a checkout fresh from its commit
# (with an ignored build directory and an untracked file in it) is unchanged;
# a tracked file edited, staged or deleted is changed; committing the edit
# makes it unchanged again at the new revision.
#
#   cmake -DWORK=<scratch dir> -P git_revision_test.cmake
find_program(GIT git REQUIRED)
set(script ${CMAKE_CURRENT_LIST_DIR}/git_revision.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/plain ${WORK}/repo)

function(identity dir out_rev out_changed)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DOUTPUT=${dir}/build/tarsel_revision.h -P ${script}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git_revision.cmake failed on ${dir}")
  endif()
  file(READ ${dir}/build/tarsel_revision.h text)
  string(REGEX MATCH "TARSEL_SOURCE_REVISION \"([0-9a-f]+)\"" _ "${text}")
  set(${out_rev} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  string(REGEX MATCH "TARSEL_SOURCE_CHANGED ([01])" _ "${text}")
  set(${out_changed} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(git)
  execute_process(COMMAND ${GIT} -C ${WORK}/repo -c user.name=t -c user.email=t@t -c commit.gpgsign=false ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${out}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

function(expect what rev changed want_rev want_changed)
  if(NOT rev STREQUAL want_rev OR NOT changed STREQUAL want_changed)
    message(FATAL_ERROR "${what}: revision '${rev}' changed '${changed}', expected '${want_rev}' and '${want_changed}'")
  endif()
endfunction()

# Outside any checkout: the placeholder, unchanged. The scratch directory
# lies in a build tree that may itself sit in a checkout; GIT_CEILING_DIRECTORIES
# keeps git from finding it.
set(ENV{GIT_CEILING_DIRECTORIES} ${WORK})
identity(${WORK}/plain rev changed)
expect("no checkout" "${rev}" "${changed}" "0000000" "0")

git(init -q)
file(WRITE ${WORK}/repo/source.cpp "int one = 1;\n")
file(WRITE ${WORK}/repo/.gitignore "/build/\n")
git(add source.cpp .gitignore)
git(commit -q -m first)
git(rev-parse --short=7 HEAD)
set(first "${git_out}")

identity(${WORK}/repo rev changed)
expect("fresh checkout with its build directory" "${rev}" "${changed}" "${first}" "0")
file(WRITE ${WORK}/repo/notes.txt "scratch\n")
identity(${WORK}/repo rev changed)
expect("an untracked file" "${rev}" "${changed}" "${first}" "0")

file(WRITE ${WORK}/repo/source.cpp "int one = 2;\n")
identity(${WORK}/repo rev changed)
expect("an edited file" "${rev}" "${changed}" "${first}" "1")
git(add source.cpp)
identity(${WORK}/repo rev changed)
expect("a staged edit" "${rev}" "${changed}" "${first}" "1")
git(commit -q -m second)
git(rev-parse --short=7 HEAD)
set(second "${git_out}")
identity(${WORK}/repo rev changed)
expect("the edit committed" "${rev}" "${changed}" "${second}" "0")

file(REMOVE ${WORK}/repo/source.cpp)
identity(${WORK}/repo rev changed)
expect("a deleted file" "${rev}" "${changed}" "${second}" "1")
