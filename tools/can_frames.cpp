// SPDX-License-Identifier: MIT
#include "can_frames.h"

#include <optional>
#include <string_view>

#include "commands.h"

namespace velk::tool {
namespace {

// No frame or filter is longer; a longer word is not quoted back whole.
constexpr std::size_t maxWordLength = 64;

// Up to 64 bytes are quoted whole; from 65 on, the first 64 stand before an ellipsis, which keeps
// messages short.
std::string inQuotes(std::string_view text) {
    if (text.size() > maxWordLength) return "'" + std::string(text.substr(0, maxWordLength)) + "…'";
    return "'" + std::string(text) + "'";
}

// Gives 0..15 for a digit in either case ('b' - 'a' + 10 is 11), or -1, which callers must test
// before they shift or add it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text counts as not hex, so `#11` fails for its identifier and the empty filter after a
// trailing comma fails too.
bool allHex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (hexDigit(c) < 0) return false;
    return true;
}

// Hex digits, as can-utils reads them (a 0x in front allowed); none when
// the text is not hex or its value is above `max`.
std::optional<unsigned> hexValue(std::string_view text, unsigned max) {
    // The prefix goes only when something follows it: a bare "0x" keeps its x and fails allHex.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Zeros in front may be many; what is left must fit 32 bits.
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // The loop above leaves one digit, so "000" is still 0. Eight digits reach at most 0xFFFFFFFF,
    // so neither the sum nor the last cast overflows.
    if (!allHex(text) || text.size() > 8) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) value = value * 16 + static_cast<unsigned>(hexDigit(c));
    // Too large gives the same empty result as not hex; filteredIds asks again with a wider `max`
    // to tell the two apart.
    if (value > max) return std::nullopt;
    return static_cast<unsigned>(value);
}

const char *const elevenBitsOnly = "the bridge carries 11-bit identifiers only";

// The order of the tests picks the message: eight hex digits are called a 29-bit identifier
// whatever their value, before the length test sees them.
unsigned frameId(std::string_view id, const std::string &frame) {
    if (id.size() == 8 && allHex(id)) throw Failure{inQuotes(frame) + " has a 29-bit identifier: " + elevenBitsOnly};
    if (!allHex(id))
        throw Failure{inQuotes(frame) + " is not a CAN frame: its identifier " + inQuotes(id) + " is not hex digits"};
    if (id.size() != 3)
        throw Failure{inQuotes(frame) + ": an 11-bit identifier is written as 3 hex digits (e.g. 07F#11), not " +
                      std::to_string(id.size())};
    // Three digits still reach 0xFFF: 7FF passes, 800 does not.
    const auto value = hexValue(id, 0x7FF);
    if (!value)
        throw Failure{inQuotes(frame) + ": identifier 0x" + std::string(id) + " is above 0x7FF; " + elevenBitsOnly};
    return *value;
}

}  // namespace

// Splits at the first '#', then lets the character after it choose: '#' is refused, R makes a
// remote frame, the rest is read as digit pairs. `123#DEAD` gives cobId 0x123, length 2 and the
// bytes DE AD; `123#` gives length 0.
PdoRecord parseCanFrame(const std::string &text) {
    if (text.size() > maxWordLength) throw Failure{inQuotes(text) + " is longer than any CAN frame"};
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos)
        throw Failure{inQuotes(text) + " is not a CAN frame: write ID#DATA (e.g. 123#DEADBEEF) or ID#R"};
    // Zeroed because length is the write position below and a remote frame leaves data untouched.
    PdoRecord pdo{};
    pdo.cobId = static_cast<std::int32_t>(frameId(std::string_view(text).substr(0, hash), text));
    const std::string_view data = std::string_view(text).substr(hash + 1);
    if (!data.empty() && data.front() == '#')
        throw Failure{inQuotes(text) + " is a CAN FD frame (##): the bridge carries classic CAN frames only"};
    if (!data.empty() && (data.front() == 'R' || data.front() == 'r')) {
        pdo.remote = 1;
        const std::string_view length = data.substr(1);
        if (!length.empty()) {
            // Exactly one digit: R8 passes, R9 and R08 do not. A plain R skips this and keeps
            // length 0.
            if (length.size() != 1 || length[0] < '0' || length[0] > '8')
                throw Failure{inQuotes(text) + ": a remote frame's length " + inQuotes(length) + " is not 0..8"};
            pdo.length = length[0] - '0';
        }
        return pdo;
    }
    int pending = -1;  // the high digit of a byte begun
    for (char c : data) {
        // A dot is skipped only while no byte is half read; in `1.2` it comes with the 1 pending
        // and fails as a non-digit.
        if (c == '.' && pending < 0) continue;
        const int digit = hexDigit(c);
        if (digit < 0)
            throw Failure{inQuotes(text) + ": " + inQuotes(std::string_view(&c, 1)) +
                          " in the data is not a hex digit (write bytes as two hex digits, '.' between them)"};
        if (pending < 0) {
            pending = digit;
            continue;
        }
        // Tested before the ninth byte is stored, so the index stays 0..7. Eighteen digits fail
        // here; seventeen fail below as odd.
        if (pdo.length == 8) throw Failure{inQuotes(text) + " has more than 8 data bytes: a CAN frame carries 0..8"};
        pdo.data[pdo.length++] = static_cast<std::uint8_t>(pending << 4 | digit);
        pending = -1;
    }
    if (pending >= 0)
        throw Failure{inQuotes(text) + ": the data has an odd number of hex digits; a byte is written as two"};
    return pdo;
}

// Each filter adds its matches to one set, so their order does not matter and none takes away what
// another added.
CanIds filteredIds(const std::vector<std::string> &filters) {
    CanIds ids;
    if (filters.empty()) return ids.set();
    std::string all;
    for (const auto &argument : filters) {
        all += (all.empty() ? "" : " ") + argument;
        std::string_view rest = argument;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view filter = rest.substr(0, comma);
            const std::size_t sign = filter.find_first_of(":~");
            const std::string_view idText = filter.substr(0, sign);
            const auto id = hexValue(idText, 0x7FF);
            if (!id) {
                if (hexValue(idText, 0xFFFFFFFF))
                    throw Failure{"filter " + inQuotes(filter) + ": identifier 0x" + std::string(idText) +
                                  " is above 0x7FF; " + elevenBitsOnly};
                throw Failure{"filter " + inQuotes(filter) +
                              " is none of ID, ID:MASK and ID~MASK in hex (e.g. 181 or 180:780)"};
            }
            // An ID alone compares all 11 bits and so matches just itself.
            unsigned mask = 0x7FF;
            if (sign != std::string_view::npos) {
                const std::string_view maskText = filter.substr(sign + 1);
                const auto given = hexValue(maskText, 0x7FF);
                if (!given) {
                    if (hexValue(maskText, 0xFFFFFFFF))
                        throw Failure{"filter " + inQuotes(filter) + ": mask 0x" + std::string(maskText) +
                                      " is above 0x7FF; " + elevenBitsOnly + ", and no flags"};
                    throw Failure{"filter " + inQuotes(filter) + ": its mask " + inQuotes(maskText) + " is not hex"};
                }
                mask = *given;
            }
            const bool inverse = sign != std::string_view::npos && filter[sign] == '~';
            // Both sides are masked, so ID bits outside the mask do not count. 180:780 sets
            // 0x180..0x1FF, 128 identifiers; 180~780 sets the other 1920.
            for (unsigned candidate = 0; candidate < canIdCount; ++candidate)
                if (((candidate & mask) == (*id & mask)) != inverse) ids.set(candidate);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A mask of 0 with '~' gets here: `181~0` compares 0 with 0, and the inverse rejects every
    // candidate.
    if (ids.none()) throw Failure{"the filters " + inQuotes(all) + " match no identifier"};
    return ids;
}

// Parsing comes first, so a malformed frame fails before a link is opened.
void cansend(const std::string &frame) {
    const PdoRecord pdo = parseCanFrame(frame);
    Connection link;
    if (pdo.remote)
        check(CAN_RequestPDO(pdo), "send remote frame");
    else
        check(CAN_TransmitPDO(pdo), "send frame");
    showCanSent(pdo);
}

}  // namespace velk::tool
