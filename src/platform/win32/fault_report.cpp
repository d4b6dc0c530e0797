// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/testing.h"

namespace velk::platform {

namespace {
MessageBoxFunction messageBox = MessageBoxA;
}

void showFaultReport(std::string_view text) {
    const std::string copy(text);
    // Modal, no caption of its own, OK only; returns when the user closes it.
    messageBox(nullptr, copy.c_str(), nullptr, MB_OK);
}

MessageBoxFunction replaceMessageBox(MessageBoxFunction replacement) {
    const MessageBoxFunction previous = messageBox;
    messageBox = replacement;
    return previous;
}

}  // namespace velk::platform
