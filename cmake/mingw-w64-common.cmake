# SPDX-License-Identifier: MIT
# Cross-build for Windows with Debian's MinGW-w64 (posix threads), for the
# target that the including toolchain file names in VELK_MINGW_TARGET.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VELK_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELK_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELK_MINGW_TARGET}-windres)
set(CMAKE_OBJDUMP ${VELK_MINGW_TARGET}-objdump)
set(CMAKE_OBJCOPY ${VELK_MINGW_TARGET}-objcopy)
set(CMAKE_DLLTOOL ${VELK_MINGW_TARGET}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${VELK_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and test discovery run the programs under Wine, in a prefix of the
# build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
