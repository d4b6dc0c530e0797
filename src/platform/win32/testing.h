// SPDX-License-Identifier: MIT
// Seams of the Windows backend that only tests use.
#pragma once

#include <windows.h>

namespace velk::platform {

using MessageBoxFunction = int(WINAPI *)(HWND, LPCSTR, LPCSTR, UINT);

// Where fault reports go instead of MessageBoxA; returns the one before.
MessageBoxFunction replaceMessageBox(MessageBoxFunction replacement);

}  // namespace velk::platform
