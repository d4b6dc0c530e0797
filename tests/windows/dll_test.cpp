// SPDX-License-Identifier: MIT
// VelkCANopen.dll as Windows hosts load it: by name, beside the program;
// freed by hosts whenever they please; asked for its version.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "loopback.h"
#include "support/child_process.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

constexpr const char *dllName = "VelkCANopen.dll";

std::string besideThisProgram(const std::string &file) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string here(path, length);
    return here.substr(0, here.find_last_of("\\/") + 1) + file;
}

std::unique_ptr<sim::BridgeSimulator> startBridge() {
    sim::SimulatorOptions options;
    options.nodes = {5};
    return sim::startOnFreeLoopback(options);
}

// The DLL's own copy of the library, not the one linked into this program.
struct LoadedDll {
    HMODULE module = LoadLibraryA(dllName);
    decltype(&CAN_Connect) connect = find<decltype(&CAN_Connect)>("CAN_Connect");
    decltype(&CAN_Disconnect) disconnect = find<decltype(&CAN_Disconnect)>("CAN_Disconnect");
    decltype(&CAN_GetFirmwareVersion) firmware = find<decltype(&CAN_GetFirmwareVersion)>("CAN_GetFirmwareVersion");
    decltype(&CAN_GetLinkState) linkState = find<decltype(&CAN_GetLinkState)>("CAN_GetLinkState");

    template <class Function>
    Function find(const char *name) const {
        if (module == nullptr) return nullptr;
        // Through a function type of no arguments, as casts between function
        // types go.
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }
    bool usable() const { return connect && disconnect && firmware && linkState; }
    std::int32_t state() const {
        std::int32_t value = -1;
        return linkState(&value) == VELK_OK ? value : -1;
    }
};

TEST(DllUnload, FreedWhileConnectedTheHostGoesOnAndFindsTheSameLibraryAgain) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge);
    {
        LoadedDll dll;
        ASSERT_TRUE(dll.usable());
        ASSERT_EQ(dll.connect(sim::addressInteger(bridge->options().address)), VELK_OK);
        ASSERT_TRUE(FreeLibrary(dll.module));
    }
    // The receive thread runs on, in code that is still there, and sees the
    // bridge go away.
    Sleep(200);
    bridge->stop();
    Sleep(200);

    // Loaded again, as LabVIEW does when a VI that uses it opens again: the
    // same library, which saw its link lost.
    LoadedDll again;
    ASSERT_TRUE(again.usable());
    EXPECT_EQ(again.state(), VELK_LINK_LOST);
    bridge = startBridge();
    ASSERT_TRUE(bridge);
    ASSERT_EQ(again.connect(sim::addressInteger(bridge->options().address)), VELK_OK);
    std::uint8_t v0 = 0, v1 = 0;
    EXPECT_EQ(again.firmware(&v0, &v1), VELK_OK);
    // Freed with the link open once more, and straight back.
    ASSERT_TRUE(FreeLibrary(again.module));
    LoadedDll third;
    ASSERT_TRUE(third.usable());
    EXPECT_EQ(third.state(), VELK_LINK_OPEN);
    EXPECT_EQ(third.firmware(&v0, &v1), VELK_OK);
    EXPECT_EQ(third.disconnect(), VELK_OK);
    EXPECT_TRUE(FreeLibrary(third.module));
}

TEST(DllUnload, LoadedAndFreedMoreTimesThanTheProcessHasThreadStorageSlots) {
    // Windows has 1088 thread-local storage indexes per process; a DLL
    // that cost one per load would run the host out of them.
    for (int i = 0; i < 1200; ++i) {
        LoadedDll dll;
        ASSERT_TRUE(dll.usable()) << "load " << i;
        ASSERT_EQ(dll.state(), VELK_LINK_CLOSED) << "load " << i;
        ASSERT_TRUE(FreeLibrary(dll.module)) << "load " << i;
    }
    const DWORD index = TlsAlloc();
    EXPECT_NE(index, TLS_OUT_OF_INDEXES);
    TlsFree(index);
}

std::string versionString(const std::vector<char> &info, const char *name) {
    char *value = nullptr;
    UINT length = 0;
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) || length == 0)
        return "(none)";
    return std::string(value, strnlen(value, length));
}

TEST(DllVersion, ResourceCarriesTheProjectVersionAndNames) {
    const std::string path = besideThisProgram(dllName);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "GetFileVersionInfoSizeA failed with error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const auto numbers = [](DWORD high, DWORD low) {
        return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) +
               "." + std::to_string(LOWORD(low));
    };
    EXPECT_EQ(numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS), VELK_VERSION ".0");
    EXPECT_EQ(numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS), VELK_VERSION ".0");
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    EXPECT_EQ(versionString(info, "FileVersion"), VELK_VERSION);
    EXPECT_EQ(versionString(info, "ProductVersion"), VELK_VERSION);
    EXPECT_EQ(versionString(info, "ProductName"), "VelkCANopen");
    EXPECT_EQ(versionString(info, "OriginalFilename"), "VelkCANopen.dll");
    // Support staff tell the two DLLs apart by it.
    const std::string bitness = sizeof(void *) == 8 ? "(x64)" : "(x86)";
    EXPECT_NE(versionString(info, "FileDescription").find(bitness), std::string::npos)
        << versionString(info, "FileDescription");
}

TEST(WindowsHost, LoadsTheDllByNameRunsEachFamilyAndExitsConnected) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge);
    // Raised until the host has ended: it registers its callback when it
    // gets there.
    std::atomic<bool> hostDone{false};
    std::thread emergencies([&] {
        while (!hostDone.load()) {
            bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ChildProcess host({WINDOWS_HOST_PATH, bridge->options().address});
    ASSERT_TRUE(host.started());
    std::vector<std::string> lines;
    for (std::string line; host.readLine(&line);) lines.push_back(line);
    const int status = host.wait();
    hostDone = true;
    emergencies.join();

    std::string all;
    for (const auto &line : lines) all += line + "\n";
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("ok ", 0) == 0; }),
              static_cast<long>(lines.size()))
        << all;
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "ok leaving with the link open") << all;

    // The record pushed as five words (x86) or passed by pointer (x64)
    // arrived as the record it was.
    const auto sent = bridge->transmitted();
    ASSERT_EQ(sent.size(), 1u) << all;
    EXPECT_EQ(sent[0].cobId, 0x201);
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].data.begin(), sent[0].data.end()),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

}  // namespace
}  // namespace velk::test
