# SPDX-License-Identifier: MIT
# Writes a program's manual page from its --help, at build time, so that the
# page says what the program it is installed with says.
#   cmake -DPROGRAM=path -DHELP2MAN=path -DGZIP=path -DVERSION=x.y.z
#         -DOUTPUT=name.1.gz [-DSUMMARY=text] [-DSEE_ALSO=a,b] [-DDOC=text]
#         [-DSUBCOMMANDS=ON] -P man_page.cmake
# help2man lays out the usage, the options and the program's own sections
# ("Subcommands:", "commands:") with section headings of their own; with
# SUBCOMMANDS, each command's usage, arguments and options follow its
# list, read from `PROGRAM COMMAND... --help` (CLI11's layout).
cmake_minimum_required(VERSION 3.25)

get_filename_component(name ${PROGRAM} NAME_WE)
get_filename_component(dir ${PROGRAM} DIRECTORY)
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
# Run by its bare name, found on PATH, so that the page's usage lines read
# "velkcan ...", not the build tree's path.
set(ENV{PATH} "${dir}:$ENV{PATH}")

function(help_of out)
  execute_process(COMMAND ${name} ${ARGN} --help RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(ASCII 4 sep)

# Lines of help text as a CMake list: the text's own ';', '[' and ']' (which
# would split or join list items) stand in as control characters.
function(lines_of out text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as *roff text: the placeholders back, backslashes and hyphens as
# *roff writes them, and no line read as a request.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names in a "Subcommands:" list of a help text.
function(subcommands_of out lines)
  set(names "")
  set(in_list OFF)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(in_list ON)
    elseif(line STREQUAL "")
      set(in_list OFF)
    elseif(in_list AND line MATCHES "^  ([^ ]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# One subsection per command that has no subcommands of its own: its usage
# as the heading, its words, then its arguments and options (not --help,
# which every command has) as tagged paragraphs.
set(commands_roff "")
function(describe_commands)
  help_of(text ${ARGN})
  lines_of(lines "${text}")
  subcommands_of(children "${lines}")
  if(children)
    foreach(child IN LISTS children)
      describe_commands(${ARGN} ${child})
    endforeach()
    set(commands_roff "${commands_roff}" PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(section "")
  set(entry "")
  set(words "")
  set(description "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      roff(usage "${CMAKE_MATCH_1}")
      string(APPEND result ".SS \"${usage}\"\n")
      if(NOT description STREQUAL "")
        roff(description "${description}")
        string(APPEND result "${description}\n")
      endif()
    elseif(NOT DEFINED usage)
      string(STRIP "${description} ${line}" description)
    elseif(line MATCHES "^([A-Za-z]+):$")
      set(section ${CMAKE_MATCH_1})
    elseif(line MATCHES "^   +([^ ].*)$" AND NOT entry STREQUAL "")
      string(STRIP "${words} ${CMAKE_MATCH_1}" words)
    elseif(line MATCHES "^  ([^ ].*)$" AND (section STREQUAL "Options" OR section STREQUAL "Positionals"))
      set(item "${CMAKE_MATCH_1}")
      list(APPEND entries_${section} "${entry}${sep}${words}")
      # The name column ends where two spaces begin the words.
      if(item MATCHES "^(.*[^ ])  +([^ ].*)$")
        set(entry "${CMAKE_MATCH_1}")
        set(words "${CMAKE_MATCH_2}")
      else()
        set(entry "${item}")
        set(words "")
      endif()
    endif()
    # An entry's words may continue on the lines below it only.
    if(NOT line MATCHES "^   +[^ ]" AND NOT line MATCHES "^  [^ ]")
      if(NOT entry STREQUAL "")
        list(APPEND entries_${section} "${entry}${sep}${words}")
      endif()
      set(entry "")
    endif()
  endforeach()
  if(NOT entry STREQUAL "")
    list(APPEND entries_${section} "${entry}${sep}${words}")
  endif()
  foreach(kind IN ITEMS Positionals Options)
    foreach(item IN LISTS entries_${kind})
      if(item MATCHES "^${sep}" OR item MATCHES "^-h,--help${sep}")
        continue()
      endif()
      string(REGEX MATCH "^([^ ${sep}]+)([^${sep}]*)${sep}(.*)$" _ "${item}")
      roff(tag "${CMAKE_MATCH_1}")
      roff(rest "${CMAKE_MATCH_2}")
      roff(text "${CMAKE_MATCH_3}")
      string(APPEND result ".TP\n\\fB${tag}\\fR${rest}\n${text}\n")
    endforeach()
  endforeach()
  set(commands_roff "${commands_roff}${result}" PARENT_SCOPE)
endfunction()

# NAME's words: the first line of the help where it reads "name: words".
help_of(main_help)
if(main_help MATCHES "^${name}: ([^\n]+)")
  set(SUMMARY "${CMAKE_MATCH_1}")
endif()
if(NOT SUMMARY)
  message(FATAL_ERROR "no SUMMARY for ${name}, and its help does not begin with '${name}: '")
endif()

set(include "")
if(SEE_ALSO OR DOC)
  string(APPEND include "[SEE ALSO]\n")
  string(REPLACE "," ";" others "${SEE_ALSO}")
  set(refs "")
  foreach(other IN LISTS others)
    list(APPEND refs ".BR ${other} (1)")
  endforeach()
  list(JOIN refs ",\n" refs)
  string(APPEND include "${refs}\n")
  if(DOC)
    roff(doc "${DOC}")
    string(APPEND include ".PP\n${doc}\n")
  endif()
endif()
file(MAKE_DIRECTORY ${out_dir})
set(include_file ${page}.h2m)
file(WRITE ${include_file} "${include}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --locale=C.UTF-8 --section=1 "--source=VelkCANopen ${VERSION}"
          "--manual=User Commands" "--version-string=${VERSION}" "--name=${SUMMARY}" --include=${include_file}
          --output=${page} ${name}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${name} (${rc}): ${err}")
endif()
file(READ ${page} roff_text)

# A heading of the help's own ("Subcommands:") is a section of the page, not
# a part of OPTIONS.
string(REGEX MATCHALL "\n\\.SS \"[A-Za-z ]+:\"\n" headings "${roff_text}")
foreach(heading IN LISTS headings)
  string(REGEX REPLACE "^\n\\.SS \"(.*):\"\n$" "\\1" title "${heading}")
  string(TOUPPER "${title}" title)
  string(REPLACE "${heading}" "\n.SH ${title}\n" roff_text "${roff_text}")
endforeach()

if(SUBCOMMANDS)
  describe_commands()
  # After the list of commands, before the section that follows it.
  string(FIND "${roff_text}" "\n.SH SUBCOMMANDS\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}'s help lists no Subcommands:")
  endif()
  string(SUBSTRING "${roff_text}" ${at} -1 tail)
  string(SUBSTRING "${tail}" 1 -1 tail_after)
  string(FIND "${tail_after}" "\n.SH " next)
  string(SUBSTRING "${roff_text}" 0 ${at} head)
  if(next EQUAL -1)
    set(roff_text "${roff_text}${commands_roff}")
  else()
    math(EXPR next "${next} + 1")
    string(SUBSTRING "${tail}" 0 ${next} list)
    string(SUBSTRING "${tail}" ${next} -1 rest)
    set(roff_text "${head}${list}\n${commands_roff}${rest}")
  endif()
endif()

# The help's words may be UTF-8 ("…"): said so for preconv, which man runs.
file(WRITE ${page} "'\\\" -*- coding: UTF-8 -*-\n${roff_text}")
# Debian keeps manual pages compressed, without a name or time inside.
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
