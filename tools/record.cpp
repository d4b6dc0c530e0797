// SPDX-License-Identifier: MIT
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "canopen/trace.h"
#include "client/address.h"
#include "client/words.h"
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
    // Set before the callbacks are: the identifiers whose frames are kept,
    // none for all, and how many frames end it, 0 for no end.
    std::optional<CanIds> wanted;
    std::uint64_t limit = 0;
    // Minutes of a busy bus at 1 Mbit/s, some 50 MB at the most.
    std::size_t maxQueued = defaultQueueLength;
    // Emergencies are written from their events, and their PDOs left out,
    // lest each be written twice.
    bool emergenciesAsEvents = false;

    std::mutex lock;
    std::condition_variable changed;  // for the writer: something queued, or the end
    std::condition_variable failed;   // for the main thread: writeError set, or the limit reached
    std::deque<TraceItem> queue;
    bool accepting = false;       // false once the end is near: late callbacks queue nothing
    bool ending = false;          // the writer writes what is queued, then the footer, and closes
    bool overflowSeen = false;    // the library's buffer overflowed: PDOs were lost before they came here
    std::uint64_t overflows = 0;  // how often it said so, each time for at least one PDO
    bool limitReached = false;
    std::optional<std::string> writeError;
    int writeErrno = 0;
    std::uint64_t frames = 0, comments = 0;
    // Left out because the writer fell that far behind: a full queue drops
    // what comes rather than grow without end.
    std::uint64_t dropped = 0;

    std::int64_t micros(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    }
    void push(TraceItem item) {
        if (const auto *frame = std::get_if<TraceFrame>(&item); frame && wanted && !wanted->test(frame->id & 0x7FF))
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!accepting) return;
            if (queue.size() >= maxQueued) {
                ++dropped;
                return;
            }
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

// An emergency is the frame of eight bytes on 0x80 + node (1..127); the
// bridge hands it on as an event and, where its COB-ID is forwarded, as a
// PDO too.
bool emergencyFrame(const PdoRecord &pdo) {
    return pdo.cobId > static_cast<std::int32_t>(emergencyBase) && pdo.cobId < 0x100 && pdo.remote == 0 &&
           pdo.length == 8;
}

// Every PDO is stamped here, as it arrives, not when it is written.
void fetchPdos() {
    PdoRecord pdo{};
    while (CAN_GetPDO(&pdo) == VELK_OK)
        if (!recording.emergenciesAsEvents || !emergencyFrame(pdo)) recording.push(pdoFrame(pdo, Clock::now()));
}

void VELK_CALL onRecordedPdo(std::int32_t, std::int32_t overflow) {
    fetchPdos();
    if (overflow == 0) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(recording.lock);
        ++recording.overflows;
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
// more but still closes the file (standard output, not `closing`, is only
// flushed). `columns`, when given, adds the mapped values to every row.
// Past the recording's limit of frames it writes none, and says the limit
// is reached.
void writeFile(std::FILE *file, canopen::TraceWriter *writer, const MappedColumns *columns, bool closing) {
    std::optional<std::string> error;
    int errorNumber = 0;
    auto put = [&](const std::string &bytes) {
        if (error || bytes.empty()) return;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            errorNumber = errno;
            error = std::strerror(errno);
        }
    };
    auto flush = [&] {
        if (!error && std::fflush(file) != 0) {
            errorNumber = errno;
            error = std::strerror(errno);
        }
    };
    put(columns ? withColumns(writer->header(), columns->names()) : writer->header());
    flush();
    std::uint64_t written = 0;  // frames, all batches
    const std::uint64_t limit = recording.limit;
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
                if (limit != 0 && written == limit) continue;
                // Decoded here, on the writer's thread, never on the receive thread.
                put(columns ? withColumns(writer->frame(*frame),
                                          columns->values(frame->id, {frame->data.data(), frame->length}))
                            : writer->frame(*frame));
                ++frames;
                ++written;
            } else if (writer->keepsComments()) {
                put(writer->comment(std::get<TraceComment>(item)));
                ++comments;
            }
        }
        if (last) put(writer->footer());
        flush();
        if (last && closing && std::fclose(file) != 0 && !error) error = std::strerror(errno);
        hold.lock();
        if (!error) {
            recording.frames += frames;
            recording.comments += comments;
        }
        const bool full = limit != 0 && written == limit && !recording.limitReached;
        if ((error && !recording.writeError) || full) {
            if (error) {
                recording.writeError = error;
                recording.writeErrno = errorNumber;
            }
            recording.limitReached = recording.limitReached || full;
            recording.accepting = false;
            recording.queue.clear();
            hold.unlock();
            recording.failed.notify_all();
            hold.lock();
        }
        if (last) return;
    }
}

// The recording begins now: its start for the frames' times, in
// microseconds since 1970 for the writer.
std::int64_t startClock() {
    recording.start = Clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::thread beginWriting(std::FILE *file, canopen::TraceWriter *writer, const MappedColumns *columns, bool closing) {
    {
        std::lock_guard<std::mutex> hold(recording.lock);
        recording.accepting = true;
    }
    return std::thread(writeFile, file, writer, columns, closing);
}

// Whatever ends the recording, the writer finishes the file.
void endWriting(std::thread *writerThread) {
    CAN_RegisterEvents(nullptr, nullptr);
    fetchPdos();  // stored while the callbacks were taken away
    {
        std::lock_guard<std::mutex> hold(recording.lock);
        recording.accepting = false;
        recording.ending = true;
    }
    recording.changed.notify_all();
    writerThread->join();
}

// Until `until`, Ctrl-C, a write error, the limit of frames, or `stop`,
// which is asked at least five times a second without the lock held.
void waitForEnd(Clock::time_point until, const std::function<bool()> &stop) {
    std::unique_lock<std::mutex> hold(recording.lock);
    while (!interrupted() && !recording.writeError && !recording.limitReached && Clock::now() < until) {
        recording.failed.wait_until(hold, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
        hold.unlock();
        const bool done = stop();
        hold.lock();
        if (done) return;
    }
}

Clock::time_point endOf(double seconds) {
    return seconds > 0 ? recording.start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6))
                       : Clock::time_point::max();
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
    recording.emergenciesAsEvents = true;
    canopen::TraceWriter writer(*format, startClock(), channel);
    std::thread writerThread = beginWriting(file, &writer, columns ? &*columns : nullptr, true);
    try {
        check(CAN_RegisterEvents(onRecordedPdo, onRecordedEvent), "register callbacks");
        for (std::size_t i = 0; i < registrations.size(); ++i)
            check(CAN_RegisterPDO(registrations[i]), "register PDO " + cobIds[i]);
    } catch (const Failure &) {
        endWriting(&writerThread);
        throw;
    }
    if (sim::BridgeSimulator *simulator = simulated()) {
        // Something besides PDOs to see on the simulated bridge.
        simulator->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5});
        simulator->raiseNodeEvent(3);
        simulator->raiseBridgeEvent(1);
    }
    bool lost = false;
    waitForEnd(endOf(seconds), [&] { return lost = linkLost(); });
    const double elapsed = std::chrono::duration<double>(Clock::now() - recording.start).count();
    endWriting(&writerThread);
    if (recording.writeError)
        throw Failure{"cannot write " + path + ": " + *recording.writeError + "; the recording ends here, " +
                      std::to_string(recording.frames) + " frames written before"};
    showRecorded(path, elapsed, recording.frames, recording.comments, recording.overflowSeen || recording.dropped > 0);
    if (lost) throw linkLostFailure();
}

namespace {

// What candump says on standard error while it runs, never among the
// frames: the link falling silent and coming back, and frames lost.
class DumpNotes {
public:
    // False once the link is lost.
    bool update() {
        std::int32_t state = VELK_LINK_OPEN;
        CAN_GetLinkState(&state);
        if (state == VELK_LINK_LOST) return false;
        if (state == VELK_LINK_SILENT && state_ != VELK_LINK_SILENT)
            say("nothing has come from the bridge for " + std::to_string(options().timeout) + " ms; still listening");
        if (state == VELK_LINK_OPEN && state_ == VELK_LINK_SILENT) say("the bridge is heard from again");
        state_ = state;
        if (Clock::now() - lastLossNote_ >= std::chrono::seconds(1)) sayLosses();
        return true;
    }
    void sayLosses() {
        std::uint64_t dropped = 0, overflows = 0;
        {
            std::lock_guard<std::mutex> hold(recording.lock);
            dropped = recording.dropped;
            overflows = recording.overflows;
        }
        if (dropped == dropped_ && overflows == overflows_) return;
        dropped_ = dropped;
        overflows_ = overflows;
        lastLossNote_ = Clock::now();
        // Each overflow the library reports is at least one frame it lost;
        // how many more it does not say.
        say(overflows ? "at least " + std::to_string(dropped + overflows) +
                            " frames lost so far: the library's PDO buffer overflowed"
                      : std::to_string(dropped) + " frames lost so far: standard output did not keep up");
    }

    // The link made anew: open, as it was.
    void reconnected() { state_ = VELK_LINK_OPEN; }
    static void say(const std::string &text) { std::fprintf(stderr, "velkcan: candump: %s\n", text.c_str()); }

private:
    std::int32_t state_ = VELK_LINK_OPEN;
    Clock::time_point lastLossNote_{};
    std::uint64_t dropped_ = 0, overflows_ = 0;
};

// Has the bridge forward `ids`, in order, until Ctrl-C; the first result
// that is not VELK_OK, with the identifier it was for.
ApiResult registerAll(const CanIds &ids, unsigned *failedId) {
    // Each registration is a round trip: Ctrl-C need not wait for 2,048.
    for (unsigned id = 0; id < canIdCount && !interrupted(); ++id) {
        if (!ids.test(id)) continue;
        PdoRecord r{};
        r.cobId = static_cast<std::int32_t>(id);
        const ApiResult result = CAN_RegisterPDO(r);
        *failedId = id;
        if (result != VELK_OK) return result;
    }
    return VELK_OK;
}

// A dump outlives a bridge that restarts: the link is made again, once a
// second, until it is, Ctrl-C or `until`, and the identifiers registered
// again (the callbacks stay). False when it was not made.
bool reconnect(const CanIds &ids, Clock::time_point until) {
    const std::string &bridge = options().bridge;
    DumpNotes::say("the link to " + bridge + " was lost; connecting again every second");
    auto over = [&] {
        std::lock_guard<std::mutex> hold(recording.lock);
        return interrupted() || Clock::now() >= until || recording.writeError || recording.limitReached;
    };
    while (!over()) {
        const auto attempt = Clock::now();
        unsigned id = 0;
        // Looked up each time: a host name may come back at another address.
        const auto address = client::bridgeAddress(bridge);
        if (address && CAN_Connect(*address) == VELK_OK && registerAll(ids, &id) == VELK_OK && !interrupted()) {
            DumpNotes::say("the link to " + bridge + " is back; " + std::to_string(ids.count()) +
                           (ids.count() == 1 ? " identifier" : " identifiers") + " registered again");
            return true;
        }
        const auto next = std::min(until, attempt + std::chrono::seconds(1));
        while (!over() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

void candump(const CanIds &ids, std::uint64_t count, double seconds, const std::string &channel,
             std::size_t queueLength) {
    if (printsJson())
        throw Failure{"candump prints candump -L lines, not JSON; for JSON use pdo monitor --json, or record a .csv"};
#ifdef SIGPIPE
    // A reader that goes away (candump | head) ends the dump in order, the
    // bridge told to forward nothing, rather than killing the tool.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Connection link;
    recording.wanted = ids;  // a copy: a late callback may outlive the caller's
    recording.limit = count;
    recording.maxQueued = queueLength;
    canopen::TraceWriter writer(canopen::TraceFormat::log, startClock(), channel);
    std::thread writerThread = beginWriting(stdout, &writer, nullptr, false);
    std::optional<Failure> failure;
    try {
        // An emergency comes as its EMCY frame too, where the filters have
        // its COB-ID forwarded: the event would print it twice.
        check(CAN_RegisterEvents(onRecordedPdo, nullptr), "register callbacks");
        unsigned id = 0;
        const ApiResult registered = registerAll(ids, &id);
        check(registered, "register identifier " + client::hexNumber(id, 3));
    } catch (const Failure &f) {
        failure = f;
    }
    DumpNotes notes;
    bool lost = false;
    const auto until = endOf(seconds);
    if (!failure)
        waitForEnd(until, [&] {
            if (notes.update()) return false;
            lost = !reconnect(ids, until);
            notes.reconnected();
            return lost;
        });
    endWriting(&writerThread);
    notes.sayLosses();
    // As the link is now: one made again just before Ctrl-C is open.
    std::int32_t state = VELK_LINK_CLOSED;
    CAN_GetLinkState(&state);
    lost = state != VELK_LINK_OPEN && state != VELK_LINK_SILENT;
    if (!lost) {
        const ApiResult r = CAN_UnregisterPDOs();
        if (r != VELK_OK && !failure)
            failure =
                Failure{"the bridge may still forward the identifiers: clear PDOs: " + describe(r, options().timeout)};
    }
    if (failure) throw *failure;
    // A reader gone is the end the user chose (candump | head -n 5).
    if (recording.writeError && recording.writeErrno != EPIPE)
        throw Failure{"cannot write standard output: " + *recording.writeError + "; " +
                      std::to_string(recording.frames) + " frames written before"};
    if (lost) throw linkLostFailure();
}

}  // namespace velk::tool
