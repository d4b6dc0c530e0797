# SPDX-License-Identifier: MIT
# Writes OUTPUT: the terms of each part, one after another under its name.
# PARTS: "name=file" items separated by "|". A file that is missing stops
# the build, rather than ship a program without the terms of what is in it.
string(REPLACE "|" ";" parts "${PARTS}")
set(text "")
foreach(part IN LISTS parts)
  string(FIND "${part}" "=" at)
  string(SUBSTRING "${part}" 0 ${at} name)
  math(EXPR after "${at} + 1")
  string(SUBSTRING "${part}" ${after} -1 file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "the terms of ${name} are not at ${file}: install the package that has them")
  endif()
  file(READ "${file}" terms)
  string(APPEND text "==== ${name} ====\n\n${terms}\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
