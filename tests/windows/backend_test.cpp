// SPDX-License-Identifier: MIT
// The Windows backend's own: the fault report reaches MessageBoxA as a
// modal box with no caption of its own and an OK button.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/testing.h"

namespace {

struct Shown {
    std::string text;
    bool captionless = false;
    UINT type = 0;
    int count = 0;
} shown;

int WINAPI recordBox(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    shown.text = text;
    shown.captionless = caption == nullptr;
    shown.type = type;
    ++shown.count;
    return IDOK;
}

TEST(Win32FaultReport, AskedForAModalBoxWithTheText) {
    const auto previous = velk::platform::replaceMessageBox(recordBox);
    velk::platform::showFaultReport("VelkCANopen: Buffer overrun. Message lost.");
    velk::platform::replaceMessageBox(previous);
    EXPECT_EQ(shown.count, 1);
    EXPECT_EQ(shown.text, "VelkCANopen: Buffer overrun. Message lost.");
    EXPECT_TRUE(shown.captionless);
    EXPECT_EQ(shown.type, static_cast<UINT>(MB_OK));
}

}  // namespace
