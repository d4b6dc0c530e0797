// SPDX-License-Identifier: MIT
#include "client/words.h"

#include <cstdio>

#include "canopen/abort_code.h"

namespace velk::client {
namespace {

// The words for each code of the header's table, "{ms}" where the time-out
// belongs. A code added to the table without words here does not compile.
constexpr const char *words_VELK_OK = "done";
constexpr const char *words_VELK_FAILED = "failed";
constexpr const char *words_VELK_NOT_CONNECTED = "not connected to a bridge";
constexpr const char *words_VELK_NO_RESPONSE = "no answer from the bridge within {ms} ms";
constexpr const char *words_VELK_SEND_FAILED = "the request could not be sent whole";
constexpr const char *words_VELK_BUFFER_TOO_SMALL = "the entry is larger than the buffer";
constexpr const char *words_VELK_NO_PDO = "no received PDO is waiting";
constexpr const char *words_VELK_MUTEX_TIMEOUT = "another program's command held the bridge for {ms} ms";
constexpr const char *words_VELK_SOCKET_LAYER = "the socket layer did not start";
constexpr const char *words_VELK_CONNECT_TIMEOUT = "the bridge did not accept the connection within {ms} ms";

// The one list behind nmtCommands(), nmtCommandNamed() and nmtCommandNames(): a row added here is
// found, listed and offered by all three.
constexpr NmtCommand commands[] = {{"start", VELK_NMT_START},
                                   {"stop", VELK_NMT_STOP},
                                   {"preop", VELK_NMT_PRE_OPERATIONAL},
                                   {"reset", VELK_NMT_RESET_NODE},
                                   {"reset-comm", VELK_NMT_RESET_COMMUNICATION}};

}  // namespace

// The header's table expands to one case per code, each picking its words_ constant. A code
// outside the table reads "failed", and the number added at the end still tells it apart.
std::string resultWords(ApiResult result, int timeoutMs) {
    std::string text;
    switch (result) {
#define VELK_CLIENT_WORDS(name, value, meaning) \
    case name: text = words_##name; break;
        VELK_RESULT_CODES(VELK_CLIENT_WORDS)
#undef VELK_CLIENT_WORDS
    default: text = "failed"; break;
    }
    // Replaces the four characters of the mark, once. With 500, "within {ms} ms" becomes "within
    // 500 ms"; texts without the mark ignore timeoutMs.
    if (const auto at = text.find("{ms}"); at != std::string::npos) text.replace(at, 4, std::to_string(timeoutMs));
    return text + " (" + std::to_string(result) + ")";
}

// Returns the code's identifier as spelled in the header's table, such as "VELK_NO_RESPONSE".
const char *resultName(ApiResult result) {
    switch (result) {
#define VELK_CLIENT_RESULT_NAME(name, value, text) \
    case name: return #name;
        VELK_RESULT_CODES(VELK_CLIENT_RESULT_NAME)
#undef VELK_CLIENT_RESULT_NAME
    default: return "an unknown result";
    }
}

std::string abortMeaning(std::uint32_t code) {
    const char *meaning = canopen::abortCodeText(code);
    return meaning ? meaning : "a code CANopen does not define";
}

// Expects a result whose status is not success. An abort came from the node and always gets a
// meaning; any other status is put down to the bridge, and its code gets a meaning only if the
// abort table has one.
std::string sdoFailure(const SdoResult &r) {
    // Made unsigned at 32 bits first: a negative code widened directly by hexNumber() would print
    // as sixteen digits.
    const auto code = static_cast<std::uint32_t>(r.abortCode);
    if (r.status == VELK_SDO_ABORTED)
        return "the node aborted the transfer with code " + hexNumber(code, 8) + " (" + abortMeaning(code) + ")";
    const char *meaning = canopen::abortCodeText(code);
    return "the bridge reported failure " + hexNumber(code, 8) + (meaning ? std::string(" (") + meaning + ")" : "");
}

const char *nodeStateName(std::uint8_t state) {
    switch (state) {
#define VELK_CLIENT_STATE(name, value, text) \
    case name: return text;
        VELK_NODE_STATES(VELK_CLIENT_STATE)
#undef VELK_CLIENT_STATE
    default: return "unknown";
    }
}

// Any value other than present or silent reads as "absent", also one the header does not define.
const char *presenceName(std::uint8_t presence) {
    switch (presence) {
    case VELK_NODE_PRESENT: return "present";
    case VELK_NODE_SILENT: return "silent";
    default: return "absent";
    }
}

const char *linkStateName(std::int32_t state) {
    switch (state) {
    case VELK_LINK_OPEN: return "open";
    case VELK_LINK_SILENT: return "silent";
    case VELK_LINK_LOST: return "lost";
    default: return "closed";
    }
}

std::span<const NmtCommand> nmtCommands() { return commands; }

// The match is exact, case included, and null means no such command. The pointer is into the
// static table, so it stays valid and is not the caller's to free.
const NmtCommand *nmtCommandNamed(std::string_view name) {
    for (const auto &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Gives "start, stop, preop, reset, reset-comm", in table order.
std::string nmtCommandNames() {
    std::string names;
    for (const auto &c : commands) names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

// digits is a minimum, filled with zeros: 0x85 with 3 gives "0x085", while a longer value prints
// whole. The largest 64-bit value needs 19 characters with its end, so 24 hold it.
std::string hexNumber(unsigned long long value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, value);
    return text;
}

}  // namespace velk::client
