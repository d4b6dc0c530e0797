// SPDX-License-Identifier: MIT
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "canopen/trace.h"
#include "commands.h"
#include "pdo_commands.h"

namespace velk::tool {
namespace {

using canopen::TraceComment;
using canopen::TraceFrame;
using canopen::TraceItem;

constexpr std::uint32_t emergencyBase = 0x80;  // an emergency's COB-ID is 0x80 + node

// What one recording shares between the library's receive thread, which
// stamps what arrives and queues it, the writer thread, which alone
// touches the file, and the main thread, which waits for the end. `lock`
// guards everything below it; the receive thread holds it only to queue,
// never while anything is written.
struct Recording {
    Clock::time_point start;

    std::mutex lock;
    std::condition_variable changed;  // for the writer: something queued, or the end
    std::condition_variable failed;   // for the main thread: writeError set
    std::deque<TraceItem> queue;
    bool accepting = false;  // false once the end is near: late callbacks queue nothing
    bool ending = false;     // the writer writes what is queued, then the footer, and closes
    bool overflowSeen = false;
    std::optional<std::string> writeError;
    std::uint64_t frames = 0, comments = 0;

    std::int64_t micros(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    }
    void push(TraceItem item) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!accepting) return;
            queue.push_back(std::move(item));
        }
        changed.notify_all();
    }
};

// The callbacks are plain functions: they find the recording here. It
// lives as long as the program, so that a callback still running while a
// recording ends never meets a dead one.
Recording recording;

TraceFrame pdoFrame(const PdoRecord &pdo, Clock::time_point arrived) {
    TraceFrame frame;
    frame.time = recording.micros(arrived);
    frame.id = static_cast<std::uint32_t>(pdo.cobId) & 0x7FF;
    frame.remote = pdo.remote != 0;
    frame.length = static_cast<std::uint8_t>(std::clamp(pdo.length, 0, 8));
    if (!frame.remote) std::copy_n(pdo.data, frame.length, frame.data.begin());
    return frame;
}

// Every PDO is stamped here, as it arrives, not when it is written.
void fetchPdos() {
    PdoRecord pdo{};
    while (CAN_GetPDO(&pdo) == VELK_OK) recording.push(pdoFrame(pdo, Clock::now()));
}

void VELK_CALL onRecordedPdo(std::int32_t, std::int32_t overflow) {
    fetchPdos();
    if (overflow == 0) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(recording.lock);
        first = !recording.overflowSeen;
        recording.overflowSeen = true;
    }
    if (first) recording.push(TraceComment{recording.micros(Clock::now()), "PDO buffer overflowed: PDOs were lost"});
}

void VELK_CALL onRecordedEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    const std::int64_t time = recording.micros(Clock::now());
    if (kind != EmergencyEvent) {
        recording.push(TraceComment{time, describeEvent({kind, code, emergency, node})});
        return;
    }
    // As it came on the bus: the error code little-endian, the error
    // register, the five manufacturer bytes.
    TraceFrame frame;
    frame.time = time;
    frame.id = emergencyBase + node;
    frame.length = 8;
    frame.data[0] = static_cast<std::uint8_t>(emergency.errorCode);
    frame.data[1] = static_cast<std::uint8_t>(emergency.errorCode >> 8);
    frame.data[2] = emergency.errorRegister;
    std::copy_n(emergency.manufacturerData, 5, frame.data.begin() + 3);
    recording.push(frame);
}

// A CSV field as spreadsheets read one: quoted when it holds a comma, a
// quote or a line end.
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A line of the writer's with more fields at its end.
std::string withColumns(std::string line, const std::vector<std::string> &fields) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    for (const auto &f : fields) line += "," + csvField(f);
    return line + "\n";
}

// Writes what is queued until the end; after a write error it writes no
// more but still closes the file. `columns`, when given, adds the mapped
// values to every row.
void writeFile(std::FILE *file, canopen::TraceWriter *writer, const MappedColumns *columns) {
    std::optional<std::string> error;
    auto put = [&](const std::string &bytes) {
        if (error || bytes.empty()) return;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = std::strerror(errno);
    };
    auto flush = [&] {
        if (!error && std::fflush(file) != 0) error = std::strerror(errno);
    };
    put(columns ? withColumns(writer->header(), columns->names()) : writer->header());
    flush();
    std::unique_lock<std::mutex> hold(recording.lock);
    for (;;) {
        recording.changed.wait(hold, [] { return !recording.queue.empty() || recording.ending; });
        std::deque<TraceItem> batch;
        batch.swap(recording.queue);
        const bool last = recording.ending;
        hold.unlock();
        std::uint64_t frames = 0, comments = 0;
        for (const auto &item : batch) {
            if (const auto *frame = std::get_if<TraceFrame>(&item)) {
                // Decoded here, on the writer's thread, never on the receive thread.
                put(columns ? withColumns(writer->frame(*frame),
                                          columns->values(frame->id, {frame->data.data(), frame->length}))
                            : writer->frame(*frame));
                ++frames;
            } else if (writer->keepsComments()) {
                put(writer->comment(std::get<TraceComment>(item)));
                ++comments;
            }
        }
        if (last) put(writer->footer());
        flush();
        if (last && std::fclose(file) != 0 && !error) error = std::strerror(errno);
        hold.lock();
        if (!error) {
            recording.frames += frames;
            recording.comments += comments;
        }
        if (error && !recording.writeError) {
            recording.writeError = error;
            recording.accepting = false;
            recording.queue.clear();
            hold.unlock();
            recording.failed.notify_all();
            hold.lock();
        }
        if (last) return;
    }
}

}  // namespace

void record(const std::string &path, std::vector<std::string> cobIds, double seconds, const std::string &channel,
            const std::string &sheetPath, const std::string &nodeText) {
    const auto format = canopen::traceFormatOfPath(path);
    if (!format) throw Failure{path + ": velkcan record writes " + canopen::traceSuffixList + ", chosen by the suffix"};
    const canopen::DataSheet *sheet = nullptr;
    int node = 0;
    if (!sheetPath.empty() || !nodeText.empty()) {
        if (*format != canopen::TraceFormat::csv)
            throw Failure{"--eds and --node add a column per mapped value to a .csv recording only"};
        if (sheetPath.empty() || nodeText.empty()) throw Failure{"--eds FILE and --node N go together"};
        sheet = &dataSheet(sheetPath);
        node = nodeId(nodeText);
    }
    if (cobIds.empty() && options().sim && !sheet) cobIds.push_back("0x181");
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw Failure{"cannot open " + path + ": " + std::strerror(errno)};

    std::optional<Connection> link;
    std::optional<MappedColumns> columns;
    try {
        link.emplace();
        if (sheet) {
            columns.emplace(*sheet, mappedTpdos(*sheet, node));
            if (cobIds.empty())
                for (auto cob : columns->cobIds()) cobIds.push_back(std::to_string(cob));
        }
    } catch (const Failure &) {
        std::fclose(file);
        std::remove(path.c_str());  // nothing was recorded
        throw;
    }
    std::vector<PdoRecord> registrations;
    for (const auto &c : cobIds) registrations.push_back(pdoRecord(c, 0, {}));
    recording.start = Clock::now();
    const auto startedAt =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    canopen::TraceWriter writer(*format, startedAt, channel);
    {
        std::lock_guard<std::mutex> hold(recording.lock);
        recording.accepting = true;
    }
    std::thread writerThread(writeFile, file, &writer, columns ? &*columns : nullptr);
    // Whatever ends the recording, the writer finishes the file.
    auto finish = [&] {
        CAN_RegisterEvents(nullptr, nullptr);
        fetchPdos();  // stored while the callbacks were taken away
        {
            std::lock_guard<std::mutex> hold(recording.lock);
            recording.accepting = false;
            recording.ending = true;
        }
        recording.changed.notify_all();
        writerThread.join();
    };
    try {
        check(CAN_RegisterEvents(onRecordedPdo, onRecordedEvent), "register callbacks");
        for (std::size_t i = 0; i < registrations.size(); ++i)
            check(CAN_RegisterPDO(registrations[i]), "register PDO " + cobIds[i]);
    } catch (const Failure &) {
        finish();
        throw;
    }
    if (sim::BridgeSimulator *simulator = simulated()) {
        // Something besides PDOs to see on the simulated bridge.
        simulator->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5});
        simulator->raiseNodeEvent(3);
        simulator->raiseBridgeEvent(1);
    }
    const auto until = seconds > 0 ? recording.start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6))
                                   : Clock::time_point::max();
    bool lost = false;
    {
        std::unique_lock<std::mutex> hold(recording.lock);
        while (!interrupted() && !recording.writeError && Clock::now() < until) {
            // Ctrl-C and the link's state are asked for at least five times a second.
            recording.failed.wait_until(hold, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
            hold.unlock();
            lost = linkLost();
            hold.lock();
            if (lost) break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - recording.start).count();
    finish();
    if (recording.writeError)
        throw Failure{"cannot write " + path + ": " + *recording.writeError + "; the recording ends here, " +
                      std::to_string(recording.frames) + " frames written before"};
    showRecorded(path, elapsed, recording.frames, recording.comments, recording.overflowSeen);
    if (lost) throw linkLostFailure();
}

}  // namespace velk::tool
