# SPDX-License-Identifier: MIT
# Shows that check_public_only.cmake (CHECK) refuses what it is there to
# refuse: the build's own commands (COMMANDS) pass it, and each copy of them
# with one forbidden include folder added to one of the tool's commands
# fails it, naming that folder. SOURCE_DIR, BINARY_DIR, USERS and ROOTS are
# handed on to the check; the copies are written into SCRATCH.
cmake_minimum_required(VERSION 3.25)
set(arguments -DSOURCE_DIR=${SOURCE_DIR} -DBINARY_DIR=${BINARY_DIR} -DUSERS=${USERS} -DROOTS=${ROOTS})

function(run_check commands out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMMANDS=${commands} ${arguments} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # The check's words, on one line whatever width CMake wrapped them to.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  set(${out} "${result}" "${output}" PARENT_SCOPE)
endfunction()

run_check(${COMMANDS} run)
list(GET run 0 result)
if(NOT result EQUAL 0)
  list(GET run 1 output)
  message(FATAL_ERROR "the build's own commands fail the check, so a refusal would prove nothing: ${output}")
endif()

file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(victim "")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  string(FIND "${file}" "${SOURCE_DIR}/tools/" at)
  if(at EQUAL 0)
    set(victim ${i})
    break()
  endif()
endforeach()
if(victim STREQUAL "")
  message(FATAL_ERROR "no compiled source under tools/ in ${COMMANDS}")
endif()
string(JSON command GET "${json}" ${victim} command)
string(JSON directory GET "${json}" ${victim} directory)
file(RELATIVE_PATH up "${directory}" "${SOURCE_DIR}")

# What is added to the command, and the words the refusal must carry.
set(cases
    "-I${SOURCE_DIR}=the repository's root"
    "-I ${SOURCE_DIR}/=the repository's root"
    "-I${up}=the repository's root"
    "-isystem ${SOURCE_DIR}/src=src/, the library's insides"
    "-iquote\"${SOURCE_DIR}/src/link\"=src/link/, the library's insides"
    "\"-I${SOURCE_DIR}/sim/../src/platform\"=src/platform/, the library's insides"
    "-idirafter ${SOURCE_DIR}/tests/support=tests/support/, the tests' insides"
    "-I${SOURCE_DIR}/gateway=gateway/, a folder of another part"
    "-I${SOURCE_DIR}/canopen=canopen/, a folder of another part")
set(n 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "=" split REVERSE)
  string(SUBSTRING "${case}" 0 ${split} option)
  math(EXPR rest "${split} + 1")
  string(SUBSTRING "${case}" ${rest} -1 words)
  # As a JSON string: its backslashes and quotes escaped.
  string(REPLACE "\\" "\\\\" literal "${command} ${option}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(JSON doctored SET "${json}" ${victim} command "\"${literal}\"")
  math(EXPR n "${n} + 1")
  set(copy ${SCRATCH}/compile_commands_${n}.json)
  file(WRITE ${copy} "${doctored}")
  run_check(${copy} run)
  list(GET run 0 result)
  list(GET run 1 output)
  if(result EQUAL 0)
    message(FATAL_ERROR "the check let through a tool's command with ${option} added")
  endif()
  string(FIND "${output}" "${words}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the check refused ${option} but did not say \"${words}\": ${output}")
  endif()
endforeach()
