# SPDX-License-Identifier: MIT
# 32-bit Windows (x86), for the hosts that are still 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELK_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
