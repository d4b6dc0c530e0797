// SPDX-License-Identifier: MIT
// Bus recordings: each format's writer and reader against each other, the
// lines the field's tools write, and what the readers say about lines they
// cannot read.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace velk::trace {

// Failures show items as a person reads them.
void PrintTo(const TraceFrame &f, std::ostream *out) {
    *out << "frame @" << f.time << " " << std::hex << f.id << std::dec << (f.extended ? "x" : "")
         << (f.remote ? " remote " : " data ") << int(f.length) << (f.direction == Direction::tx ? " tx" : " rx");
    // A remote frame states a length but carries no bytes, so its data is left out here. The cast
    // to int makes a byte print as a number; a bare std::uint8_t would go out as a character.
    for (int i = 0; i < f.length && !f.remote; ++i) *out << " " << int(f.data[i]);
}
void PrintTo(const TraceComment &c, std::ostream *out) { *out << "comment @" << c.time << " '" << c.text << "'"; }

namespace {

// In microseconds. The last 456 of them are finer than the milliseconds an .asc or .trc header
// states, so a frame at offset 0 is written at 0.000456 s or 0.456 ms there, and start plus offset
// still gives this instant.
constexpr std::int64_t start = 1700000000123456;  // 2023-11-14 22:13:20.123456 UTC

// Takes the frame's length from the data given. The copy below checks no bounds, so the data must
// fit the frame's array.
TraceFrame frame(std::int64_t time, std::uint32_t id, std::vector<std::uint8_t> data,
                 Direction direction = Direction::rx) {
    TraceFrame f;
    f.time = time;
    f.id = id;
    // The width of the identifier follows from its value: 0x7FF is the last that fits 11 bits, so
    // 0x12345678 becomes a 29-bit frame. An extended frame with a small identifier cannot be made
    // this way; set the flag afterwards for that.
    f.extended = id > 0x7FF;
    f.length = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    f.direction = direction;
    return f;
}

TraceFrame remote(std::int64_t time, std::uint32_t id, std::uint8_t length) {
    // Built without data first, then given its length: for a remote frame the length is the number
    // of bytes asked for, and the data array stays as an empty frame leaves it, which matters when
    // whole frames are compared.
    TraceFrame f = frame(time, id, {});
    f.remote = true;
    f.length = length;
    return f;
}

std::string fileText(const std::string &name) {
    // Binary mode keeps the bytes as they are on disk; text mode on Windows would turn \r\n into
    // \n before the reader sees it.
    std::ifstream in(std::string(TRACE_DIR) + "/" + name, std::ios::binary);
    // A fixture that does not open fails the test here by name, but the function goes on and
    // returns an empty string, so the comparisons that follow fail as well.
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a whole recording as a program would: header, items in the order given, footer. Item times
// are offsets from `at`, not instants. One writer serves the whole file because it carries state
// from item to item, such as the last time written.
std::string written(TraceFormat format, const std::vector<TraceItem> &items, std::int64_t at = start) {
    TraceWriter writer(format, at);
    std::string bytes = writer.header();
    for (const auto &item : items) {
        if (const auto *f = std::get_if<TraceFrame>(&item))
            bytes += writer.frame(*f);
        else
            bytes += writer.comment(std::get<TraceComment>(item));
    }
    return bytes + writer.footer();
}

// Each item with its instant, so that recordings whose files hold instants
// and those that hold a start and offsets compare alike.
std::vector<TraceItem> instants(const Trace &trace) {
    // A copy, since the trace is const and the tests still need its own start and offsets.
    std::vector<TraceItem> items = trace.items;
    // Frames and comments both have a `time`, so one generic lambda shifts either kind. An offset
    // of 1500 from a start of 1700000000000000 becomes 1700000000001500.
    for (auto &item : items) std::visit([&](auto &i) { i.time += trace.start; }, item);
    return items;
}

std::string warningsOf(const Trace &trace) {
    std::string all;
    // A newline ends each text, so one string comparison checks the wording, the order and the
    // number of warnings, and an empty string means there were none.
    for (const auto &w : trace.warnings) all += w.text + "\n";
    return all;
}

// The parameterised tests below run over this list; a new format is covered by them once it is
// added here.
const TraceFormat allFormats[] = {TraceFormat::log, TraceFormat::asc, TraceFormat::trc, TraceFormat::csv,
                                  TraceFormat::pcapng};

// Holds no state. Each TEST_P on it runs once for each entry of allFormats, which it gets from
// GetParam().
class EveryFormat : public testing::TestWithParam<TraceFormat> {};

// The suffix begins with a dot, which GoogleTest does not allow in a test name, so + 1 steps over
// it: '.asc' gives a test whose name ends in '/asc'.
INSTANTIATE_TEST_SUITE_P(Trace, EveryFormat, testing::ValuesIn(allFormats),
                         [](const auto &param) { return std::string(traceSuffix(param.param) + 1); });

// Everything a recording holds, back as the format keeps it: .csv has no
// direction, .log and .csv no comments.
TEST_P(EveryFormat, FramesComeBackAsWritten) {
    const TraceFormat format = GetParam();
    // The edges are chosen on purpose: an empty data frame, remote frames with and without a
    // length, two items at the same time, the highest 11-bit and 29-bit identifiers, and an offset
    // past a day. The times do not go back, because the writer would raise one that did and the
    // comparison would fail.
    const std::vector<TraceItem> items = {
        TraceComment{0, "recording 0x181 0x281"},
        frame(0, 0x181, {1, 2, 3, 4, 5, 6, 7, 8}),
        frame(544, 0x7FF, {}),
        remote(1000, 0x281, 4),
        remote(1000, 0x281, 0),
        frame(2001, 0x82, {0x30, 0x81, 0x11, 1, 2, 3, 4, 5}),
        TraceComment{2500, "node 3: boot-up"},
        frame(3000, 0x201, {0xAA, 0xBB}, Direction::tx),
        frame(86400000001, 0x1ABCDEF0, {0xFF}),  // a day later, 29 bits
        remote(86400000002, 0x1FFFFFFF, 8),
    };
    std::vector<TraceItem> expected;
    // Asked of the writer rather than listed here, so that the expectation follows what the writer
    // claims; the last check of this test then holds that claim against the formats by name.
    const bool keepsComments = TraceWriter(format, start).keepsComments();
    for (const auto &item : items) {
        if (std::holds_alternative<TraceComment>(item) && !keepsComments) continue;
        expected.push_back(item);
        // The frame sent as tx is expected back as rx. std::get fits here because comments were
        // skipped above for a format that does not keep them; were .csv to keep comments, it would
        // throw on the first one.
        if (format == TraceFormat::csv) std::get<TraceFrame>(expected.back()).direction = Direction::rx;
        // The items were written as offsets, but what is read is compared as instants, so the
        // start is added to the expected ones too.
        std::visit([](auto &i) { i.time += start; }, expected.back());
    }
    const Trace read = readTrace(format, written(format, items), "run");
    EXPECT_EQ(warningsOf(read), "");
    EXPECT_EQ(instants(read), expected);
    // Without this, a writer that wrongly said it keeps no comments would pass, as the loop above
    // would drop them from the expectation.
    EXPECT_EQ(keepsComments, format == TraceFormat::asc || format == TraceFormat::trc || format == TraceFormat::pcapng);
}

// The readers elsewhere expect times that never go back.
TEST_P(EveryFormat, ATimeBeforeTheLastIsWrittenAsTheLast) {
    const TraceFormat format = GetParam();
    // The second frame is 1000 microseconds earlier than the first. It must be kept, with its time
    // raised from 4000 to 5000, not dropped.
    const Trace read = readTrace(format, written(format, {frame(5000, 0x181, {1}), frame(4000, 0x182, {2})}), "run");
    // An ASSERT, since the lines below index both items.
    ASSERT_EQ(read.items.size(), 2u);
    // Start and offset are summed because formats divide the instant between the two differently;
    // the sum is what must agree.
    EXPECT_EQ(std::get<TraceFrame>(read.items[0]).time + read.start, start + 5000);
    EXPECT_EQ(std::get<TraceFrame>(read.items[1]).time + read.start, start + 5000);
}

// For .log, whose header is empty, this reads a string of no bytes at all; for .csv it reads the
// column line alone. Neither is a reason to warn.
TEST_P(EveryFormat, AnEmptyRecordingReadsAsOne) {
    const Trace read = readTrace(GetParam(), written(GetParam(), {}), "run");
    EXPECT_EQ(warningsOf(read), "");
    EXPECT_TRUE(read.items.empty());
}

// The lines as the field's tools write them.
TEST(TraceWriter, LinesAsTheFieldsToolsWriteThem) {
    const TraceFrame data = frame(0, 0x181, {1, 2, 3, 4, 5, 6, 7, 8});
    const TraceFrame ask = remote(100, 0x181, 0);
    const TraceFrame sent = frame(200, 0x12345678, {0xAB}, Direction::tx);
    // .log and .csv lines hold the full instant, so offset 100 turns .123456 into .123556. .asc
    // and .trc lines count from a header start cut to .123, in seconds and milliseconds, so the
    // same offset gives 0.000556 and 0.556. The .csv data is base64: 'qw==' is the byte 0xAB.
    const struct {
        TraceFormat format;
        TraceFrame frame;
        const char *line;
    } cases[] = {
        {TraceFormat::log, data, "(1700000000.123456) can0 181#0102030405060708\n"},
        {TraceFormat::log, ask, "(1700000000.123556) can0 181#R\n"},
        {TraceFormat::log, remote(0, 0x181, 4), "(1700000000.123456) can0 181#R4\n"},
        {TraceFormat::log, sent, "(1700000000.123656) can0 12345678#AB T\n"},
        {TraceFormat::asc, data, "   0.000456 1  181             Rx   d 8 01 02 03 04 05 06 07 08\n"},
        {TraceFormat::asc, ask, "   0.000556 1  181             Rx   r 0\n"},
        {TraceFormat::asc, sent, "   0.000656 1  12345678x       Tx   d 1 AB\n"},
        {TraceFormat::trc, data, "      1         0.456 DT  1     0181 Rx -  8    01 02 03 04 05 06 07 08\r\n"},
        {TraceFormat::trc, ask, "      1         0.556 RR  1     0181 Rx -  0\r\n"},
        {TraceFormat::trc, sent, "      1         0.656 DT  1 12345678 Tx -  1    AB\r\n"},
        {TraceFormat::csv, data, "1700000000.123456,0x181,0,0,0,8,AQIDBAUGBwg=\n"},
        {TraceFormat::csv, ask, "1700000000.123556,0x181,0,1,0,0,\n"},
        {TraceFormat::csv, sent, "1700000000.123656,0x12345678,1,0,0,1,qw==\n"},
    };
    for (const auto &c : cases) {
        // A new writer for each case: .trc numbers its messages, and all the lines expected here
        // are number 1, while a shared writer would also raise a time that is earlier than the one
        // in the case before.
        TraceWriter writer(c.format, start);
        EXPECT_EQ(writer.frame(c.frame), c.line) << traceSuffix(c.format);
    }
}

TEST(TraceWriter, HeadersStateTheStartAndTheFormat) {
    const std::string asc = TraceWriter(TraceFormat::asc, start).header();
    EXPECT_EQ(asc,
              "date Tue Nov 14 10:13:20.123 pm 2023\nbase hex  timestamps absolute\ninternal events logged\n"
              "Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023\n");
    EXPECT_EQ(TraceWriter(TraceFormat::asc, start).footer(), "End TriggerBlock\n");
    // Noon and midnight in Vector's twelve-hour clock.
    EXPECT_NE(TraceWriter(TraceFormat::asc, 1700006400000000).header().find("Wed Nov 15 12:00:00.000 am 2023"),
              std::string::npos);
    // Twelve hours after the midnight above. Both hours are written as 12, so the am or pm alone
    // tells them apart.
    EXPECT_NE(TraceWriter(TraceFormat::asc, 1700049600000000).header().find("Wed Nov 15 12:00:00.000 pm 2023"),
              std::string::npos);

    // Written with leading zeros, the 8th and 9 minutes read back as decimal.
    for (const std::int64_t at : {1796789348000000LL, 1798171754170000LL}) {  // 9 Dec 2026 04:09:08, 25 Dec 04:09:14
        // The header alone is enough to read a start from. Both instants are whole milliseconds,
        // the finest the date line states, so the start must come back exactly. A parser that took
        // a leading zero for octal would fail on 08 and 09.
        const auto read = readTrace(TraceFormat::asc, TraceWriter(TraceFormat::asc, at).header(), "x.asc");
        // The message is evaluated only when the check fails, which is when there is a first
        // warning to show.
        EXPECT_TRUE(read.warnings.empty()) << read.warnings.front().text;
        EXPECT_EQ(read.start, at);
    }

    // The start is a count of days from 30 December 1899, on which 1 January 1970 is day 25569.
    // 45244 is 14 November 2023, and 0.9259273495 of 86400 seconds is 80000.123, or 22:13:20.123.
    const std::string trc = TraceWriter(TraceFormat::trc, start).header();
    EXPECT_TRUE(trc.starts_with(";$FILEVERSION=2.1\r\n;$STARTTIME=45244.9259273495\r\n;$COLUMNS=N,O,T,B,I,d,R,L,D\r\n"))
        << trc;
    EXPECT_EQ(TraceWriter(TraceFormat::csv, start).header(),
              "timestamp,arbitration_id,extended,remote,error,dlc,data\n");
    EXPECT_EQ(TraceWriter(TraceFormat::log, start).header(), "");
}

// The caller sees to it that at + 3 lies within the string, as operator[] does not check.
std::uint32_t le32(const std::string &b, std::size_t at) {
    // Each char goes through std::uint8_t first, since a signed char of 0x80 or more would spread
    // its sign over the higher bits. The top byte is widened before the shift because 0x80 << 24
    // does not fit an int. The bytes 4D 3C 2B 1A give 0x1A2B3C4D.
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// What LINKTYPE_CAN_SOCKETCAN asks for: the identifier word big-endian
// with the flags in its top bits, then the length, three bytes of padding
// and eight of data.
TEST(TraceWriter, PcapngHoldsSocketCanFrames) {
    TraceWriter writer(TraceFormat::pcapng, start);
    const std::string header = writer.header();
    // This block type reads the same in either byte order; the magic number at offset 8 is what
    // shows that the file is little-endian.
    ASSERT_EQ(le32(header, 0), 0x0A0D0D0Au);
    EXPECT_EQ(le32(header, 8), 0x1A2B3C4Du);
    // A block's second word is its whole length, so it is also the offset of the next block, here
    // the interface description.
    const std::size_t idb = le32(header, 4);
    ASSERT_EQ(le32(header, idb), 1u);
    // The link type takes the low 16 bits of this word and the rest is reserved, hence the mask.
    EXPECT_EQ(le32(header, idb + 8) & 0xFFFF, 227u);
    // Option code 9, length 1, value 6: times count in units of 10^-6 seconds. The length 5 is
    // passed because the literal holds zero bytes, at which a plain C string would end.
    EXPECT_NE(header.find(std::string("\x09\x00\x01\x00\x06", 5), idb), std::string::npos);  // if_tsresol 6

    const std::string epb = writer.frame(remote(1, 0x1ABCDEF0, 3));
    ASSERT_EQ(le32(epb, 0), 6u);
    EXPECT_EQ(le32(epb, 4), epb.size());
    // The packet block holds the high half of the time before the low half, though the bytes
    // within each half are little-endian. The cast comes before the shift, as a 32-bit value
    // cannot be shifted by 32.
    const std::uint64_t ticks = static_cast<std::uint64_t>(le32(epb, 12)) << 32 | le32(epb, 16);
    EXPECT_EQ(ticks, static_cast<std::uint64_t>(start + 1));
    // The captured length is 8 bytes of frame header plus the full 8 of data, even for a remote
    // frame that asks for 3.
    EXPECT_EQ(le32(epb, 20), 16u);
    // 0x1ABCDEF0 with the extended flag 0x80000000 and the remote flag 0x40000000 is 0xDABCDEF0.
    // The length 3 stands, but the data bytes are zero.
    EXPECT_EQ(epb.substr(28, 16), std::string("\xDA\xBC\xDE\xF0\x03\0\0\0\0\0\0\0\0\0\0\0", 16));
    const std::string standard = writer.frame(frame(2, 0x181, {0x11, 0x22}, Direction::tx));
    EXPECT_EQ(standard.substr(28, 16), std::string("\0\0\x01\x81\x02\0\0\0\x11\x22\0\0\0\0\0\0", 16));
    // The options begin at 44, which is 28 bytes before the packet data plus its 16, with no
    // padding needed. Option code 2 of length 4 is the packet's flags, and the value 2 in its
    // direction bits means outbound.
    EXPECT_NE(standard.find(std::string("\x02\x00\x04\x00\x02\x00\x00\x00", 8), 44), std::string::npos);  // outbound
}

TEST(TraceFormats, ChosenBySuffixInAnyCase) {
    EXPECT_EQ(traceFormatOfPath("/tmp/run.log"), TraceFormat::log);
    EXPECT_EQ(traceFormatOfPath("RUN.ASC"), TraceFormat::asc);
    EXPECT_EQ(traceFormatOfPath("a.b.trc"), TraceFormat::trc);
    EXPECT_EQ(traceFormatOfPath("x.csv"), TraceFormat::csv);
    EXPECT_EQ(traceFormatOfPath("x.pcapng"), TraceFormat::pcapng);
    // Near misses: a longer or shorter suffix is another suffix, '.log' alone is a name without
    // one, and in 'x.log.gz' the last suffix counts.
    for (const char *other : {"x.pcap", "x.blf", "log", ".log", "x.log.gz", "x"})
        EXPECT_EQ(traceFormatOfPath(other), std::nullopt) << other;
}

// Fixtures of good lines among bad ones: the good ones are kept, each bad
// one is said with its line.
TEST(TraceReaders, SayWhatTheyLeaveOut) {
    const struct {
        TraceFormat format;
        const char *file;
        std::vector<TraceItem> items;  // instants
        const char *warnings;
    } cases[] = {
        {TraceFormat::log,
         "bad.log",
         {frame(1700000000000000, 0x181, {1, 2, 3, 4, 5, 6, 7, 8}),
          [] {
              // remote() takes no direction, so a sent one is made by changing its result.
              TraceFrame f = remote(1700000000000700, 0x281, 4);
              f.direction = Direction::tx;
              return f;
          }(),
          frame(1700000000001000, 0x12345678, {0xCA, 0xFE})},
         "bad.log:2: data '01020' is not hex bytes; the line is left out\n"
         "bad.log:3: not a candump log line '(SECONDS) CHANNEL ID#DATA'; the line is left out\n"
         "bad.log:4: length 9 is more than a CAN frame carries; the line is left out\n"
         "bad.log:5: CAN FD frames are not kept; the line is left out\n"
         "bad.log:6: an error frame is no CAN message; the line is left out\n"
         "bad.log:7: identifier 0x981 does not fit 11 bits; the line is left out\n"
         "bad.log:9: remote frame length '9' is not 0..8; the line is left out\n"
         "bad.log:10: 'X' after the frame is neither R nor T; the line is left out\n"},
        {TraceFormat::asc,
         "bad.asc",
         {frame(1700000000001000, 0x181, {1, 2, 3, 4, 5, 6, 7, 8}), remote(1700000000006000, 0x281, 4),
          TraceComment{1700000000007500, "node 5 booted"},
          frame(1700000000008000, 0x1ABCDEF0, {0xAA, 0xBB}, Direction::tx)},
         "bad.asc:8: the frame has fewer data bytes than its length 8; the line is left out\n"
         "bad.asc:9: an error frame is no CAN message; the line is left out\n"
         "bad.asc:10: CAN FD frames are not kept; the line is left out\n"
         "bad.asc:11: not a CAN frame 'TIME CHANNEL ID Rx|Tx d|r LENGTH DATA'; the line is left out\n"
         "bad.asc:13: identifier 'ZZZ' does not read; the line is left out\n"
         "bad.asc:16: frame kind 'q' is neither d nor r; the line is left out\n"},
        {TraceFormat::trc,
         "bad.trc",
         {frame(1700000000001000, 0x181, {1, 2, 3, 4, 5, 6, 7, 8}), remote(1700000000005000, 0x281, 4),
          TraceComment{1700000000007000, "node 5 booted"}, TraceComment{1700000000007000, "a remark after the header"},
          frame(1700000000008000, 0x1ABCDEF0, {0xAA, 0xBB}, Direction::tx)},
         "bad.trc:8: the frame has fewer data bytes than its length 8; the line is left out\n"
         "bad.trc:9: a PCAN 'ER' entry is no CAN frame; the line is left out\n"
         "bad.trc:10: CAN FD frames are not kept; the line is left out\n"
         "bad.trc:12: the time offset does not read; the line is left out\n"},
        {TraceFormat::csv,
         "bad.csv",
         {frame(1700000000000000, 0x181, {1, 2, 3, 4, 5, 6, 7, 8}), remote(1700000000005000, 0x281, 4),
          frame(1700000000007000, 0x1ABCDEF0, {0xAA, 0xBB})},
         "bad.csv:3: data holds 3 bytes, dlc says 8; the line is left out\n"
         "bad.csv:4: an error frame is no CAN message; the line is left out\n"
         "bad.csv:5: not 7 columns 'timestamp,arbitration_id,extended,remote,error,dlc,data'; the line is left out\n"
         "bad.csv:6: arbitration_id '0xZZ' is not hex; the line is left out\n"
         "bad.csv:8: identifier 0x981 does not fit 11 bits; the line is left out\n"},
    };
    for (const auto &c : cases) {
        // The file name is also passed as the recording's name, which is what the expected
        // warnings begin with.
        const Trace read = readTrace(c.format, fileText(c.file), c.file);
        EXPECT_EQ(warningsOf(read), c.warnings) << c.file;
        EXPECT_EQ(instants(read), c.items) << c.file;
    }
}

// A file cut short, or bytes that are no pcapng: what came before is kept.
TEST(TraceReaders, PcapngCutShortKeepsWhatCameBefore) {
    const std::string whole = written(TraceFormat::pcapng, {frame(0, 0x181, {1}), frame(10, 0x182, {2})});
    // Five bytes are the closing length of the last block and one byte before it, so the second
    // packet states a length that runs past the end. The first packet is whole and must survive.
    const Trace cut = readTrace(TraceFormat::pcapng, whole.substr(0, whole.size() - 5), "cut.pcapng");
    ASSERT_EQ(cut.items.size(), 1u);
    EXPECT_EQ(std::get<TraceFrame>(cut.items[0]).id, 0x181u);
    ASSERT_EQ(cut.warnings.size(), 1u);
    EXPECT_NE(cut.warnings[0].text.find("does not fit the file"), std::string::npos) << cut.warnings[0].text;

    // The format is what the caller says, not what the bytes look like, so a good candump line
    // read as pcapng gives no items and one warning. Places in a pcapng file are given in bytes,
    // as it has no lines.
    const Trace text = readTrace(TraceFormat::pcapng, "(1.0) can0 181#01\n", "text.pcapng");
    EXPECT_TRUE(text.items.empty());
    EXPECT_EQ(warningsOf(text), "text.pcapng: byte 0: not a pcapng file: it does not begin with a section header\n");
}

// pcapng by hand, little-endian: what our writer never makes.
std::string littleEndian(std::uint64_t value, int bytes) {
    std::string out;
    // Takes the low `bytes` bytes and drops what lies above, which pcapngPacket relies on for the
    // low half of its ticks. `bytes` may be at most 8, as a shift by 64 is undefined. 227 in 4
    // bytes is E3 00 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}
std::string pcapngBlock(std::uint32_t type, std::string body) {
    // Block bodies are padded to a multiple of four. The outer % 4 turns a padding of 4 into 0 for
    // a body that already fits: 13 bytes get 3 more, 16 get none.
    body.append((4 - body.size() % 4) % 4, '\0');
    // The 12 bytes beside the body are the type and the length, which stands at both ends of the
    // block so that a file can be walked either way.
    const std::string length = littleEndian(body.size() + 12, 4);
    return littleEndian(type, 4) + length + body + length;
}
std::string pcapngSection() {
    return pcapngBlock(0x0A0D0D0A, littleEndian(0x1A2B3C4D, 4) + "\x01\0\0\0" + std::string(8, '\xFF'));
}
// SocketCAN's link type, with if_tsoffset when given.
std::string pcapngInterface(std::optional<std::uint64_t> offsetSeconds = std::nullopt) {
    // The 4 bytes of 227 fill both the 16-bit link type and the reserved field after it; the zero
    // that follows is a snapshot length without limit.
    std::string body = littleEndian(227, 4) + littleEndian(0, 4);
    // Option code 14 with 8 bytes of value: whole seconds to be added to the time of each packet
    // on this interface.
    if (offsetSeconds) body += littleEndian(14, 2) + littleEndian(8, 2) + littleEndian(*offsetSeconds, 8);
    return pcapngBlock(1, body + littleEndian(0, 4));
}
// A frame 0x181 with one byte, at `ticks` (microseconds without if_tsresol).
std::string pcapngPacket(std::uint32_t interface, std::uint64_t ticks, std::uint8_t byte) {
    // The body is 20 bytes of fields and 16 of frame, so the block takes 48. After a section of 28
    // bytes and interfaces of 36 with an offset and 24 without, the first packet lies at byte 88
    // and the second at 136, the places the warnings below name.
    return pcapngBlock(6, littleEndian(interface, 4) + littleEndian(ticks >> 32, 4) + littleEndian(ticks, 4) +
                              littleEndian(16, 4) + littleEndian(16, 4) + std::string("\0\0\x01\x81\x01\0\0\0", 8) +
                              static_cast<char>(byte) + std::string(7, '\0'));
}

// Times past what a 64-bit count of nanoseconds holds (the year 2262),
// in each place a reader sums or scales one: each is said with its line
// and left out, and nothing wraps (the asan build runs UBSan on it).
TEST(TraceReaders, RefuseTimesNoClockHolds) {
    const struct {
        TraceFormat format;
        std::string bytes;
        std::vector<TraceItem> items;  // instants
        std::string warnings;
    } cases[] = {
        // The start's day count times a day's microseconds; the frame keeps
        // its offset, as after a start that does not read.
        {TraceFormat::trc,
         ";$STARTTIME=999999999.5\r\n      1         1.000 DT  1     0181 Rx -  1    01\r\n",
         {frame(1000, 0x181, {1})},
         "x.trc:1: start time '999999999.5' is not within the years 1970 to 2262 that a recording's times may "
         "span; the line is left out\n"},
        {TraceFormat::trc,
         ";$STARTTIME=45244.9259259259\r\n      1  9223372036854.775 DT  1     0181 Rx -  1    01\r\n"
         "      2  99999999999999999999999.0 EV  1 late\r\n      3         1.000 DT  1     0181 Rx -  1    02\r\n",
         {frame(1700000000001000, 0x181, {2})},
         "x.trc:2: time '9223372036854.775' is not within the years 1970 to 2262 that a recording's times may "
         "span; the line is left out\n"
         "x.trc:3: time '99999999999999999999999.0' is not within the years 1970 to 2262 that a recording's times "
         "may span; the line is left out\n"},
        // Relative times summed: each one alone fits, ten of them do not.
        {TraceFormat::asc,
         [] {
             std::string bytes =
                 "date Tue Nov 14 10:13:20.000 pm 2023\nbase hex  timestamps relative\nBegin Triggerblock\n"
                 "0.5 1 181 Rx d 1 01\n";
             // In microseconds ten of these make 9223372036859999990, just past the
             // 9223372036854775807 that a signed 64-bit integer holds, so a reader that summed
             // them unchecked would overflow.
             for (int i = 0; i < 10; ++i) bytes += "922337203685.999999 1 181 Rx d 1 02\n";
             // The last frame is expected at 0.75 seconds, which is 0.5 + 0.25: a time that is
             // refused must not move the running sum. The comment line goes through the same check
             // as the frames.
             return bytes + "// 922337203685.999999 late\n0.25 1 181 Rx d 1 04\n";
         }(),
         {frame(1700000000500000, 0x181, {1}), frame(1700000000750000, 0x181, {4})},
         [] {
             std::string warnings;
             for (int line = 5; line <= 15; ++line)
                 warnings += "x.asc:" + std::to_string(line) +
                             ": time '922337203685.999999' is not within the years 1970 to 2262 that a recording's "
                             "times may span; the line is left out\n";
             return warnings;
         }()},
        {TraceFormat::asc,
         "date Fri Dec 31 11:59:59 pm 9999\n0.5 1 181 Rx d 1 01\n",
         {frame(500000, 0x181, {1})},
         "x.asc:1: the date 'Fri Dec 31 11:59:59 pm 9999' is not within the years 1970 to 2262 that a recording's "
         "times may span; the line is left out\n"},
        // A start stated after the frames: they are checked against it.
        {TraceFormat::asc,
         "9000000000.0 1 181 Rx d 1 01\n1.0 1 181 Rx d 1 02\ndate Tue Nov 14 10:13:20.000 pm 2023\n",
         {frame(1700000001000000, 0x181, {2})},
         "x.asc:3: 1 item from this start would be at times not within the years 1970 to 2262 that a recording's "
         "times may span; left out\n"},
        // Seconds to microseconds; a first frame makes the start, so that
        // the late one would be an offset no replay can wait for.
        {TraceFormat::log,
         "(0.000000) can0 181#01\n(922337203685.999999) can0 181#02\n(99999999999999999999) can0 181#03\n",
         {frame(0, 0x181, {1})},
         "x.log:2: time '922337203685.999999' is not within the years 1970 to 2262 that a recording's times may "
         "span; the line is left out\n"
         "x.log:3: time '99999999999999999999' is not within the years 1970 to 2262 that a recording's times may "
         "span; the line is left out\n"},
        {TraceFormat::csv,
         "timestamp,arbitration_id,extended,remote,error,dlc,data\n9223372036854.775808,0x181,0,0,0,1,AQ==\n"
         "1.0,0x181,0,0,0,1,Ag==\n",
         {frame(1000000, 0x181, {2})},
         "x.csv:2: time '9223372036854.775808' is not within the years 1970 to 2262 that a recording's times may "
         "span; the line is left out\n"},
        // An offset in seconds scaled to microseconds, and ticks as a float
        // that no integer holds.
        {TraceFormat::pcapng,
         pcapngSection() + pcapngInterface(INT64_MAX) + pcapngInterface() + pcapngPacket(0, 1, 1) +
             pcapngPacket(1, UINT64_MAX, 2) + pcapngPacket(1, 1700000000000000, 3),
         {frame(1700000000000000, 0x181, {3})},
         "x.pcapng: byte 88: the packet's time is not within the years 1970 to 2262 that a recording's times may "
         "span; it is left out\n"
         "x.pcapng: byte 136: the packet's time is not within the years 1970 to 2262 that a recording's times may "
         "span; it is left out\n"},
    };
    for (const auto &c : cases) {
        // Gives names such as x.trc, which the expected warnings begin with.
        const std::string name = std::string("x") + traceSuffix(c.format);
        const Trace read = readTrace(c.format, c.bytes, name);
        EXPECT_EQ(warningsOf(read), c.warnings) << name;
        EXPECT_EQ(instants(read), c.items) << name;
        // Item times are offsets, so the limits are checked on both parts: no item lies before the
        // start, and none lies past the last instant a trace may hold.
        for (const auto &item : read.items) {
            const std::int64_t time = std::visit([](const auto &i) { return i.time; }, item);
            EXPECT_GE(time, 0) << name;
            EXPECT_LE(read.start + time, maxTraceInstant) << name;
        }
    }
}

// A file of nothing but bad lines: the first hundred warnings whole, then
// how many more, whatever the format.
TEST_P(EveryFormat, WarningsPastAHundredAreCounted) {
    const TraceFormat format = GetParam();
    std::string bytes;
    if (format == TraceFormat::pcapng) {
        // The section header has to be there, since without one the reader gives up at byte 0 with
        // a single warning.
        bytes = pcapngSection();
        for (int i = 0; i < 1000; ++i) bytes += pcapngBlock(3, std::string(4, '\0'));  // simple packets: no time
    } else {
        for (int i = 0; i < 1000; ++i) bytes += format == TraceFormat::trc ? "1 2\n" : "x\n";
    }
    const std::string name = std::string("many") + traceSuffix(format);
    const Trace read = readTrace(format, bytes, name);
    // A hundred warnings and the one that counts the rest. It is an ASSERT because the lines below
    // index up to 100.
    ASSERT_EQ(read.warnings.size(), 101u) << name;
    EXPECT_EQ(read.warnings[99].line, format == TraceFormat::pcapng ? 0u : 100u);
    EXPECT_EQ(read.warnings[100].text, name + ": and 900 more warnings");
    // The count stands for many lines, so it belongs to none.
    EXPECT_EQ(read.warnings[100].line, 0u);
}

// What a warning quotes of a line of megabytes is enough to find it by,
// and cut between characters.
TEST(TraceReaders, QuoteALongFieldShort) {
    // A quote is cut at 48 bytes. In the second case the two-byte character fills bytes 48 and 49,
    // so the cut would split it; the quote goes back to the 47 bytes before.
    const struct {
        std::string data, shown;
    } cases[] = {
        {std::string(1 << 20, 'G'), std::string(48, 'G')},
        {std::string(47, 'G') + "\xC3\xA4" + std::string(100, 'G'), std::string(47, 'G')},
    };
    for (const auto &c : cases) {
        const Trace read = readTrace(TraceFormat::log, "(1.0) can0 181#" + c.data + "\n", "long.log");
        EXPECT_EQ(warningsOf(read), "long.log:1: data '" + c.shown + "...' is not hex bytes; the line is left out\n");
    }
}

// Recordings as other programs write them: PCAN-View 1.1, and Vector's
// decimal base with relative times.
TEST(TraceReaders, ReadOlderAndOtherForms) {
    // Offsets here are milliseconds, so 1.5 is 1500 microseconds. The day fraction 0.9259259259 is
    // about 2 microseconds short of 22:13:20, so the expected instants come out only if the reader
    // rounds the start.
    const Trace pcan11 = readTrace(TraceFormat::trc,
                                   ";$FILEVERSION=1.1\r\n;$STARTTIME=45244.9259259259\r\n"
                                   "     1)      1.5  Rx         0181  2  01 02\r\n"
                                   "     2)      2.0  Tx         0281  4  RTR\r\n"
                                   "     3)      3.0  Warng  FFFFFFFF  4  00 00 00 08 BUSHEAVY\r\n",
                                   "old.trc");
    EXPECT_EQ(instants(pcan11), (std::vector<TraceItem>{frame(1700000000001500, 0x181, {1, 2}), [] {
                                                            TraceFrame f = remote(1700000000002000, 0x281, 4);
                                                            f.direction = Direction::tx;
                                                            return f;
                                                        }()}));
    EXPECT_EQ(warningsOf(pcan11), "old.trc:5: a PCAN 'Warng' entry is no CAN frame; the line is left out\n");

    // The date has no am or pm and is read on the 24-hour clock. In decimal base 385 is 0x181 and
    // the data '16' is the byte 0x10, where hex would make it 0x16. The second time counts from
    // the first: 0.5 + 0.25 is 0.75 seconds.
    const Trace decimal = readTrace(TraceFormat::asc,
                                    "date Tue Nov 14 22:13:20 2023\nbase dec  timestamps relative\n"
                                    "no internal events logged\n"
                                    "   0.5000 1  385             Rx   d 2 1 255\n"
                                    "   0.2500 1  386             Rx   d 1 16\n",
                                    "dec.asc");
    EXPECT_EQ(warningsOf(decimal), "");
    EXPECT_EQ(instants(decimal),
              (std::vector<TraceItem>{frame(1700000000500000, 0x181, {1, 255}), frame(1700000000750000, 0x182, {16})}));
}

}  // namespace
}  // namespace velk::trace
