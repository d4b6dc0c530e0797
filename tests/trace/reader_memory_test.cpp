// SPDX-License-Identifier: MIT
// What reading a hostile recording costs in memory: the most the readers
// hold at once, measured by a replacement of the global allocator, in a
// program of its own so that no other test's allocations count. A file of
// bad lines must cost about nothing beside the file itself.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "trace/trace.h"

namespace {

std::atomic<std::size_t> live{0}, peak{0};
// Each block carries its size in front, so that delete can count it back.
constexpr std::size_t header = alignof(std::max_align_t);

}  // namespace

void *operator new(std::size_t size) {
    auto *p = static_cast<unsigned char *>(std::malloc(size + header));
    if (p == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t *>(p) = size;
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {}
    return p + header;
}
// The replacement new above takes its memory from malloc: free is its match,
// which some targets' compilers cannot see. Where delete is inlined after a
// new-expression, GCC also takes the size in front of the block for a read
// outside the object (MinGW).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
void operator delete(void *p) noexcept {
    if (p == nullptr) return;
    auto *block = static_cast<unsigned char *>(p) - header;
    live.fetch_sub(*reinterpret_cast<std::size_t *>(block), std::memory_order_relaxed);
    std::free(block);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace velk::trace {
namespace {

// The most held at once beyond what was held before the read.
std::size_t peakOfReading(TraceFormat format, const std::string &bytes) {
    const std::size_t before = live.load();
    peak.store(before);
    const Trace read = readTrace(format, bytes, "hostile");
    EXPECT_FALSE(read.warnings.empty());
    return peak.load() - before;
}

std::string repeated(const std::string &piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TraceMemory, BadLinesCostNoMoreThanTheFile) {
    const struct {
        const char *what;
        TraceFormat format;
        std::string bytes;
    } cases[] = {
        // A warning each, were they all kept.
        {"a million one-byte bad lines", TraceFormat::log, repeated("x\n", 1000000)},
        {"a million bad CSV lines", TraceFormat::csv, repeated("x\n", 1000000)},
        {"a million bad ASC lines", TraceFormat::asc, repeated("x\n", 1000000)},
        {"a million bad PCAN lines", TraceFormat::trc, repeated("1 2\n", 1000000)},
        // A field each, were the line split in full.
        {"a CSV line of four million commas", TraceFormat::csv, std::string(4000000, ',')},
        {"a candump line of two million fields", TraceFormat::log, repeated("x ", 2000000)},
        {"PCAN columns of two million", TraceFormat::trc, ";$COLUMNS=" + repeated("N,", 2000000) + "\nx\n"},
    };
    for (const auto &c : cases) {
        const std::size_t held = peakOfReading(c.format, c.bytes);
        EXPECT_LT(held, c.bytes.size() / 4) << c.what << ": " << held << " bytes for a file of " << c.bytes.size();
    }
}

}  // namespace
}  // namespace velk::trace
