# SPDX-License-Identifier: MIT
# A program's manual page names every option its --help names and, with
# SUBCOMMANDS, every command: each command's options in the part of the
# page that describes that command (all but -h,--help, which every command
# has and the page says once).
#   cmake -DPROGRAM=path -DPAGE=name.1.gz -DGZIP=path [-DSUBCOMMANDS=ON] -P check_man_pages.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(name ${PROGRAM} NAME_WE)
execute_process(COMMAND ${GZIP} -dc ${PAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE page)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${PAGE}")
endif()
# The page as a reader sees its words.
string(REPLACE "\\-" "-" page "${page}")
string(REGEX REPLACE "\\\\f[BIR]|\\\\[,/&]" "" page "${page}")

set(failures "")
# Every option the help mentions is named in WORDS, and every one it lists
# begins a paragraph of its own there, not only in another's words. ARGN:
# options left out.
function(check_part words help what)
  set(needles "")
  string(REGEX MATCHALL "(^|[][ ,])--?[a-z][a-z0-9-]*" mentioned "${help}")
  string(REGEX MATCHALL "\n  -[^ \n]+" listed "${help}")
  foreach(option IN LISTS mentioned listed)
    string(REGEX REPLACE "^[][ ,]|^\n  " "" bare "${option}")
    if(NOT bare IN_LIST ARGN AND NOT (bare STREQUAL "-h,--help" AND ARGN))
      string(REGEX REPLACE "^\n  " "\n" needle "${option}")
      string(REGEX REPLACE "^[][ ,]" "" needle "${needle}")
      string(FIND "${words}" "${needle}" at)
      if(at EQUAL -1)
        list(APPEND failures "${what} does not describe ${bare}")
      endif()
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

function(walk)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} ${ARGN} --help failed")
  endif()
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" list "${help}")
  string(REGEX MATCHALL "\n  [^ \n]+" children "${list}")
  if(children)
    foreach(child IN LISTS children)
      string(STRIP "${child}" child)
      walk(${ARGN} ${child})
    endforeach()
  elseif(ARGN)
    # The command's part: from its heading to the next heading.
    list(JOIN ARGN " " command)
    string(FIND "${page}" ".SS \"${name} ${command} " at)
    if(at EQUAL -1)
      list(APPEND failures "no part for '${name} ${command}'")
    else()
      string(SUBSTRING "${page}" ${at} -1 part)
      string(REGEX REPLACE "^(.SS [^\n]*\n([^.][^\n]*\n|\\.[^S][^\n]*\n)*).*$" "\\1" part "${part}")
      check_part("${part}" "${help}" "the part for '${name} ${command}'" -h --help)
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name} --help failed")
endif()
check_part("${page}" "${help}" "the page")
if(SUBCOMMANDS)
  walk()
endif()
if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "${PAGE}:\n  ${failures}")
endif()
