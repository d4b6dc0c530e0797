// SPDX-License-Identifier: MIT
// The shared library as a host that loads and unloads it at run time sees
// it: freed with a link open, it stays, and the host goes on.
#include <dlfcn.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "loopback.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

struct LoadedLibrary {
    void *handle = dlopen(LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    decltype(&CAN_Connect) connect = find<decltype(&CAN_Connect)>("CAN_Connect");
    decltype(&CAN_Disconnect) disconnect = find<decltype(&CAN_Disconnect)>("CAN_Disconnect");
    decltype(&CAN_GetLinkState) linkState = find<decltype(&CAN_GetLinkState)>("CAN_GetLinkState");

    template <class Function>
    Function find(const char *name) const {
        return handle ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
    }
    bool usable() const { return connect && disconnect && linkState; }
    std::int32_t state() const {
        std::int32_t value = -1;
        return linkState(&value) == VELK_OK ? value : -1;
    }
};

TEST(Unload, ClosedWhileConnectedTheHostGoesOnAndFindsTheSameLibraryAgain) {
    sim::SimulatorOptions options;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    {
        LoadedLibrary library;
        ASSERT_TRUE(library.usable()) << dlerror();
        ASSERT_EQ(library.connect(sim::addressInteger(bridge->options().address)), VELK_OK);
        ASSERT_EQ(dlclose(library.handle), 0);
    }
    // The receive thread runs on, in code that is still there, and sees the
    // bridge go away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    LoadedLibrary again;
    ASSERT_TRUE(again.usable()) << dlerror();
    EXPECT_EQ(again.state(), VELK_LINK_LOST);
    EXPECT_EQ(again.disconnect(), VELK_OK);
    EXPECT_EQ(again.state(), VELK_LINK_CLOSED);
    EXPECT_EQ(dlclose(again.handle), 0);
}

}  // namespace
}  // namespace velk::test
