// SPDX-License-Identifier: MIT
// What velkgate counts for GET /metrics (the OpenMetrics text format) and
// says for GET /health. The counters are bumped on the library's receive
// thread for every frame, so a bump is one relaxed atomic add in a table
// made at start: no lock, no allocation. Commands and SDO round trips,
// which are few, take a lock. What is a state rather than a count (the
// link, the broker, the frames given up) is read when scraped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velk::gateway {

class Metrics {
public:
    // Every 11-bit COB-ID.
    static constexpr std::size_t cobIds = 2048;
    // Upper bounds of the SDO round-trip buckets, in seconds: from the
    // bridge's quickest answer to its time-outs.
    static constexpr std::array<double, 11> sdoBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1.0,  2.0};

    Metrics();

    // From the library's receive thread, per frame.
    void frameReceived(std::int32_t cobId) noexcept { bump(received_, cobId, 1); }
    // The library's PDO ring overwrote frames before they were fetched.
    void ringOverflowed() noexcept { ringOverflows_.fetch_add(1, std::memory_order_relaxed); }
    // From the publishing thread: a PDO went to the broker, having replaced
    // `skipped` frames of its COB-ID under --rate.
    void framePublished(std::int32_t cobId, std::uint64_t skipped) noexcept {
        bump(published_, cobId, 1);
        if (skipped != 0) bump(skipped_, cobId, skipped);
    }

    // A command's reply (or refusal unanswered), by its verb (the topic
    // after cmd/, the path after /api/) and its result: "ok" or its failure
    // code's name.
    void commandAnswered(std::string_view verb, const nlohmann::ordered_json &reply);
    // How long the bridge took over an SDO command's transfer.
    void sdoRoundTrip(std::string_view verb, std::chrono::steady_clock::duration took);
    void setOpenStreams(std::size_t streams) noexcept { openStreams_.store(streams, std::memory_order_relaxed); }

    // What the daemon knows when asked rather than counts.
    struct Now {
        std::int32_t link = 0;    // VELK_LINK_*
        bool brokerUsed = false;  // --no-broker (or HTTP only) clears it
        bool brokerConnected = false;
        std::uint64_t framesDropped = 0;   // as the PDO payloads' "dropped" says
        std::string rig, bridge, library;  // velkgate_info's labels
    };
    // The OpenMetrics text exposition, ending "# EOF\n".
    std::string render(const Now &now) const;
    // GET /health: healthy when the link is open and, with a broker, the
    // broker connected; the JSON says why not in words.
    std::pair<bool, nlohmann::ordered_json> health(const Now &now) const;

    // The result label of a command reply: "ok", "bad_request", "busy",
    // "no_response" (the library's VELK_NO_RESPONSE), ...
    static std::string resultLabel(const nlohmann::ordered_json &reply);

private:
    using Table = std::array<std::atomic<std::uint64_t>, cobIds>;
    static void bump(Table &table, std::int32_t cobId, std::uint64_t n) noexcept {
        // The library gives 11-bit COB-IDs; anything else is not counted
        // rather than counted on some other COB-ID.
        if (cobId >= 0 && static_cast<std::size_t>(cobId) < cobIds)
            table[static_cast<std::size_t>(cobId)].fetch_add(n, std::memory_order_relaxed);
    }
    double uptimeSeconds() const;

    const std::chrono::steady_clock::time_point started_;
    // Apart, so that the receive thread and the publishing thread do not
    // write the same cache lines.
    alignas(64) Table received_{};
    alignas(64) Table published_{};
    alignas(64) Table skipped_{};
    alignas(64) std::atomic<std::uint64_t> ringOverflows_{0};
    std::atomic<std::size_t> openStreams_{0};

    struct Histogram {
        std::array<std::uint64_t, sdoBuckets.size() + 1> counts{};  // per bucket, the last +Inf; not cumulative
        double sum = 0;
    };
    mutable std::mutex lock_;
    // Guarded by lock_; bounded: known verbs (others as "other") by result
    // names from fixed lists.
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands_;
    std::map<std::string, Histogram> sdoRoundTrips_;
};

}  // namespace velk::gateway
