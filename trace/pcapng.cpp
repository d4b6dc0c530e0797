// SPDX-License-Identifier: MIT
// pcapng with SocketCAN frames, in either byte order.
#include <algorithm>

#include "common.h"

namespace velk::trace::detail {
namespace {

// Reads and writes pcapng, a chain of blocks that each state their length at both ends. The reader
// walks the chain, remembers the interfaces described so far, and uses them to scale the
// timestamps and judge the link type of the packets that follow. Frames and comments go into one
// Collector with absolute times, made relative to the earliest at the end. A broken chain ends the
// walk, while a fault inside a block costs only what that block holds. The writer gives
// little-endian blocks, and its header must come first because it describes interface 0, which the
// frames and comments refer to.
constexpr std::uint16_t linkTypeSocketCan = 227;

// pcapng's blocks and options.
constexpr std::uint32_t sectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t interfaceDescriptionBlock = 1;
constexpr std::uint32_t simplePacketBlock = 3;
constexpr std::uint32_t interfaceStatisticsBlock = 5;
constexpr std::uint32_t enhancedPacketBlock = 6;
constexpr std::uint32_t byteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t optEndOfOpt = 0;
constexpr std::uint16_t optComment = 1;
constexpr std::uint16_t shbUserAppl = 4;
constexpr std::uint16_t ifName = 2;
constexpr std::uint16_t ifTsresol = 9;
constexpr std::uint16_t ifTsoffset = 14;
constexpr std::uint16_t epbFlags = 2;
constexpr std::uint32_t epbInbound = 1, epbOutbound = 2;  // epb_flags bits 0-1

// Low byte first whatever the host's order; the writer's other numbers, save the CAN identifier
// word, are built on this.
void put16(std::string *out, std::uint16_t v) {
    out->push_back(static_cast<char>(v));
    out->push_back(static_cast<char>(v >> 8));
}
void put32(std::string *out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
// The length field holds the value's size without the padding: a value of 7 bytes states 7 and is
// followed by one zero, one of 8 by none.
void putOption(std::string *out, std::uint16_t code, std::string_view value) {
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out->append(value);
    out->append((4 - value.size() % 4) % 4, '\0');
}
// A block of `type` around `body` (options included; the end of options added).
std::string block(std::uint32_t type, std::string body, bool options) {
    // One 32-bit zero is both the code and the length of the end mark. It has to go in before the
    // length is taken.
    if (options) put32(&body, optEndOfOpt);
    std::string out;
    // The 12 bytes are the type and the two copies of the length. The body must be a multiple of 4
    // long, or the reader's length check refuses the block.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    put32(&out, type);
    put32(&out, length);
    out += body;
    put32(&out, length);
    return out;
}
// The high half goes first even though each half is little-endian, so this is not a plain 64-bit
// little-endian number.
void putTimestamp(std::string *out, std::int64_t micros) {
    const auto ticks = static_cast<std::uint64_t>(micros);
    put32(out, static_cast<std::uint32_t>(ticks >> 32));
    put32(out, static_cast<std::uint32_t>(ticks));
}

// A pcapng file's blocks in either byte order.
class PcapngReader {
public:
    PcapngReader(std::string_view bytes, std::string_view fileName) : bytes_(bytes), in_(fileName) {}

    // Returns what was gathered before the first break in the chain; an empty file gives an empty
    // trace without a warning.
    Trace read() {
        std::size_t at = 0;
        while (at < bytes_.size()) {
            // 12 bytes are the smallest block, and enough for the reads of type, length and magic
            // below.
            if (bytes_.size() - at < 12) {
                warn(at, "the file ends inside a block");
                break;
            }
            // The section header's type has the same bytes in both directions, so it is recognised
            // before the byte order is known.
            std::uint32_t type = u32(at);
            if (type == sectionHeaderBlock) {
                const std::uint32_t magic = u32(at + 8);
                if (magic != byteOrderMagic && swap32(magic) != byteOrderMagic) {
                    warn(at, "the section header has no byte-order magic");
                    break;
                }
                swapped_ = magic != byteOrderMagic;
                // Interface numbers count from 0 again in a new section.
                interfaces_.clear();
            } else if (at == 0) {
                warn(at, "not a pcapng file: it does not begin with a section header");
                break;
            }
            // Read after the section header's branch, which may have changed `swapped_`.
            const std::uint32_t length = u32(at + 4);
            // The order matters: the trailing length may be read only once the block is known to
            // lie within the file. The minimum of 12 also makes sure the walk moves on.
            if (length < 12 || length % 4 != 0 || length > bytes_.size() - at || u32(at + length - 4) != length) {
                warn(at,
                     "a block of length " + std::to_string(length) + " does not fit the file; the rest is left out");
                break;
            }
            // Cuts off type and length in front and the repeated length behind: a block of 20
            // bytes has a body of 8.
            body(type, at, bytes_.substr(at + 8, length - 12));
            at += length;
        }
        return in_.fromInstants();
    }

private:
    struct Interface {
        std::uint16_t linkType = 0;
        // 1 stands for microseconds, which hold when no resolution is given; nanoseconds make it
        // 1000, milliseconds 0.001.
        long double ticksPerMicro = 1;
        std::int64_t offsetSeconds = 0;
        // Limits the link type warning to one per interface instead of one per packet.
        bool linkTypeWarned = false;
    };

    static std::uint32_t swap32(std::uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }
    std::uint32_t u32(std::size_t at) const { return u32(bytes_, at); }
    // Put together byte by byte, so neither alignment nor the host's order matters. There is no
    // bounds check: callers make sure that 4 bytes are there.
    std::uint32_t u32(std::string_view b, std::size_t at) const {
        const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
        const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        return swapped_ ? swap32(v) : v;
    }
    std::uint16_t u16(std::string_view b, std::size_t at) const {
        const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
        return static_cast<std::uint16_t>(swapped_ ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    }
    template <typename... Parts>
    void warn(std::size_t at, const Parts &...parts) {
        in_.warn(0, "byte ", std::to_string(at), ": ", parts...);
    }

    // The options from `from` on, code and value each.
    template <typename Each>
    void options(std::string_view body, std::size_t from, Each each) {
        // Ends quietly at the end mark, at the end of the body, or at an option that claims more
        // than the body has left.
        while (from + 4 <= body.size()) {
            const std::uint16_t code = u16(body, from), length = u16(body, from + 2);
            if (code == optEndOfOpt || from + 4 + length > body.size()) return;
            each(code, body.substr(from + 4, length));
            // Skips the padding as well: a value of 5 bytes takes up 8, so the step is 12.
            from += 4 + (length + 3u) / 4u * 4u;
        }
    }

    // The instant of the timestamp at `at`; none where it is no instant a
    // recording may hold. The ticks are checked as a float before they
    // become an integer, the offset before it is scaled.
    std::optional<std::int64_t> micros(const Interface &i, std::string_view body, std::size_t at) const {
        const std::uint64_t ticks = static_cast<std::uint64_t>(u32(body, at)) << 32 | u32(body, at + 4);
        // The half makes the later cast round to nearest: 1500 nanosecond ticks are 1.5, then 2.0,
        // and give 2 microseconds.
        const long double fromTicks = static_cast<long double>(ticks) / i.ticksPerMicro + 0.5L;
        // 9223372036 seconds; an offset within this bound can be scaled and added without
        // overflowing 64 bits.
        constexpr std::int64_t maxOffset = maxTraceInstant / microsPerSecond;
        if (!(fromTicks < static_cast<long double>(maxTraceInstant) + 1) || i.offsetSeconds < -maxOffset ||
            i.offsetSeconds > maxOffset)
            return std::nullopt;
        const std::int64_t instant = static_cast<std::int64_t>(fromTicks) + i.offsetSeconds * microsPerSecond;
        // A negative offset can still bring the sum below 0.
        if (!isInstant(instant)) return std::nullopt;
        return instant;
    }

    void body(std::uint32_t type, std::size_t at, std::string_view body) {
        switch (type) {
        case interfaceDescriptionBlock: {
            // Link type, reserved field and snapshot length take 8 bytes; the options begin after
            // them.
            if (body.size() < 8) return warn(at, "an interface description too short");
            Interface i;
            i.linkType = u16(body, 0);
            options(body, 8, [&](std::uint16_t code, std::string_view value) {
                if (code == ifTsresol && value.size() == 1) {
                    // The top bit chooses base 2 over base 10, the other seven are the exponent: 9
                    // gives 10^9 ticks a second, 0x8A gives 2^10.
                    const auto r = static_cast<unsigned char>(value[0]);
                    long double perSecond = 1;
                    for (unsigned k = 0; k < (r & 0x7Fu); ++k) perSecond *= (r & 0x80) ? 2 : 10;
                    i.ticksPerMicro = perSecond / microsPerSecond;
                }
                if (code == ifTsoffset && value.size() == 8) {
                    // A 64-bit value in the file's byte order.
                    const std::uint64_t high = u32(value, swapped_ ? 0 : 4), low = u32(value, swapped_ ? 4 : 0);
                    // Signed, so an offset can move times back: all bits set means -1 second.
                    i.offsetSeconds = static_cast<std::int64_t>(high << 32 | low);
                }
            });
            // Its position in the list is the number by which packets and statistics refer to it.
            interfaces_.push_back(i);
            return;
        }
        case enhancedPacketBlock: return packet(at, body);
        case interfaceStatisticsBlock: {
            // Interface number and timestamp take 12 bytes. Statistics that are too short or name
            // an unknown interface are passed over without a warning.
            if (body.size() < 12 || u32(body, 0) >= interfaces_.size()) return;
            const auto time = micros(interfaces_[u32(body, 0)], body, 4);
            if (!time) return warn(at, "the statistics' time is ", outOfRange, "; their comments are left out");
            options(body, 12, [&](std::uint16_t code, std::string_view value) {
                if (code == optComment) in_.add(TraceComment{*time, std::string(value)});
            });
            return;
        }
        case simplePacketBlock: return warn(at, "a simple packet block has no time; it is left out");
        default: return;  // name resolution, decryption secrets, custom blocks: nothing of the bus
        }
    }

    void packet(std::size_t at, std::string_view body) {
        // Interface, timestamp, captured length and original length take 20 bytes.
        if (body.size() < 20) return warn(at, "an enhanced packet block too short");
        const std::uint32_t interface = u32(body, 0);
        if (interface >= interfaces_.size()) return warn(at, "a packet of an interface not described");
        Interface &i = interfaces_[interface];
        if (i.linkType != linkTypeSocketCan) {
            if (!i.linkTypeWarned)
                warn(at, "interface ", std::to_string(interface), " has link type ", std::to_string(i.linkType),
                     ", not SocketCAN; its packets are left out");
            i.linkTypeWarned = true;
            return;
        }
        const std::uint32_t captured = u32(body, 12);
        // Compared by subtraction, which cannot wrap after the size check above, whereas 20 +
        // captured could in 32 bits.
        if (captured > body.size() - 20) return warn(at, "the packet is longer than its block");
        const std::string_view data = body.substr(20, captured);
        // The options follow the padded packet: 13 captured bytes put them at 36.
        const std::size_t optionsAt = 20 + (captured + 3u) / 4u * 4u;
        const auto time = micros(i, body, 4);
        if (!time) return warn(at, "the packet's time is ", outOfRange, "; it is left out");
        TraceFrame frame;
        frame.time = *time;
        std::vector<std::string> comments;
        options(body, optionsAt, [&](std::uint16_t code, std::string_view value) {
            if (code == optComment) comments.emplace_back(value);
            // Only the outbound value changes the direction; without the flags option the frame
            // stays rx.
            if (code == epbFlags && value.size() == 4 && (u32(value, 0) & 3) == epbOutbound)
                frame.direction = Direction::tx;
        });
        // Added before the frame is examined, so the comments stay even when the frame is left out
        // below.
        for (auto &text : comments) in_.add(TraceComment{frame.time, std::move(text)});
        // The identifier word, the length and three more bytes; p[0] to p[5] are read below
        // without further checks.
        if (data.size() < 8) return warn(at, "a packet shorter than a SocketCAN frame");
        // The identifier word is big-endian whatever the file's byte order:
        // the link type says so.
        const auto *p = reinterpret_cast<const unsigned char *>(data.data());
        const std::uint32_t word = static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (word & canErrorFlag) return warn(at, "an error frame is no CAN message; it is left out");
        if (data.size() > 16 || (p[5] & canFdFrameFlag)) return warn(at, "CAN FD frames are not kept");
        frame.extended = (word & canExtendedFlag) != 0;
        frame.remote = (word & canRemoteFlag) != 0;
        // The mask strips the flag bits and brings the identifier into range, so no checkId() is
        // needed here.
        frame.id = word & (frame.extended ? maxExtendedId : maxStandardId);
        if (p[4] > 8) return warn(at, "length ", std::to_string(p[4]), " is more than a CAN frame carries");
        frame.length = p[4];
        if (!frame.remote) {
            // Only the stated bytes have to be present: a frame of length 2 needs 10, not the full
            // 16.
            if (data.size() < 8u + frame.length) return warn(at, "the packet holds fewer data bytes than its length");
            std::copy_n(p + 8, frame.length, frame.data.begin());
        }
        in_.add(frame);
    }

    std::string_view bytes_;
    Collector in_;
    // u16 and u32 assemble little-endian values and turn them round when this is set.
    bool swapped_ = false;
    std::vector<Interface> interfaces_;
};

}  // namespace

Trace readPcapng(std::string_view bytes, std::string_view fileName) { return PcapngReader(bytes, fileName).read(); }

std::string pcapngHeader(const std::string &channel) {
    std::string section;
    put32(&section, byteOrderMagic);
    put16(&section, 1);  // version 1.0
    put16(&section, 0);
    put32(&section, 0xFFFFFFFF);  // section length not given
    put32(&section, 0xFFFFFFFF);
    putOption(&section, shbUserAppl, "velkcan");
    std::string interface;
    put16(&interface, linkTypeSocketCan);
    put16(&interface, 0);
    put32(&interface, 0);  // no snapshot limit
    putOption(&interface, ifName, channel);
    // This exponent is what lets putTimestamp() write microseconds unscaled.
    putOption(&interface, ifTsresol, std::string(1, '\x06'));  // microseconds
    return block(sectionHeaderBlock, section, true) + block(interfaceDescriptionBlock, interface, true);
}

std::string pcapngFrame(const TraceFrame &frame, std::int64_t instant) {
    std::string packet;
    put32(&packet, 0);  // interface 0
    putTimestamp(&packet, instant);
    // 4 bytes of identifier, 4 of length and padding, 8 of data: the size is fixed whatever the
    // frame's length, and a multiple of 4, so the options can follow directly.
    put32(&packet, 16);  // struct can_frame, captured and on the wire
    put32(&packet, 16);
    const std::uint32_t word = frame.id | (frame.extended ? canExtendedFlag : 0) | (frame.remote ? canRemoteFlag : 0);
    // Most significant byte first, unlike the other numbers: 0x123 with 29 bits becomes 80 00 01
    // 23.
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(word >> shift));
    packet.push_back(static_cast<char>(frame.length));
    packet.append(3, '\0');  // padding and reserved bytes
    for (std::size_t i = 0; i < 8; ++i) packet.push_back(frame.remote ? '\0' : static_cast<char>(frame.data[i]));
    std::string flags;
    put32(&flags, frame.direction == Direction::tx ? epbOutbound : epbInbound);
    putOption(&packet, epbFlags, flags);
    return block(enhancedPacketBlock, packet, true);
}

std::string pcapngComment(std::int64_t instant, const std::string &text) {
    std::string statistics;
    put32(&statistics, 0);
    putTimestamp(&statistics, instant);
    // Cut because an option's length field has 16 bits; a longer text would state a wrong length.
    putOption(&statistics, optComment, text.substr(0, 0xFFFF));
    return block(interfaceStatisticsBlock, statistics, true);
}

}  // namespace velk::trace::detail
