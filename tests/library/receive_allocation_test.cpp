// SPDX-License-Identifier: MIT
// What the receive thread does per message allocates nothing: counted by a
// replacement of the global allocator, in a program of its own so that no
// other test's allocations count.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "services/received.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacement new above takes its memory from malloc: free is its match,
// which some targets' compilers cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velk::test {
namespace {

void VELK_CALL onEvent(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) {}
void VELK_CALL onPdo(std::int32_t, std::int32_t) {}

TEST(Allocations, NoneForAnEventOrAPdoStoredFetchedOrDropped) {
    services::EventHub hub;
    hub.createPdoRing();
    hub.setCallbacks(onPdo, onEvent);
    const std::uint8_t emergency[] = {0x05, 0x02, 0x31, 0x11, 1, 2, 3, 4, 5};
    const std::uint8_t node[] = {0x7F};
    const std::uint8_t bridge[] = {0x02};
    const std::uint8_t pdo[] = {0x01, 0x81, 0x00, 0x02, 0xAA, 0xBB};
    const auto before = allocations.load();
    // Past the queue's and the ring's capacity: dropping allocates nothing
    // either.
    for (int i = 0; i < 5000; ++i) {
        hub.onEmergencyMessage(emergency);
        hub.onNodeEventMessage(node);
        hub.onBridgeEvent(bridge);
        hub.onPdoMessage(pdo);
        hub.settle();
    }
    hub.onLinkLost();
    EventRecord event{};
    while (hub.events().pop(&event) == Result::ok) {}
    PdoRecord record{};
    while (hub.ring().fetch(&record) == Result::ok) {}
    EXPECT_EQ(allocations.load() - before, 0u);
}

}  // namespace
}  // namespace velk::test
