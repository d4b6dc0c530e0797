// SPDX-License-Identifier: MIT
// A request's bytes as a client sends them, in pieces whose sizes the input
// chooses (each piece's first byte is its length): the head parsed as the
// bytes come must read as the head parsed whole, and a chunked body decoded
// as it comes as the body decoded whole, within the limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_request.h"

using velk::gateway::ChunkedBody;
using velk::gateway::HeadResult;
using velk::gateway::Request;

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The pieces' lengths and the bytes themselves, apart.
    std::string bytes;
    std::basic_string<std::size_t> cuts;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at] % 64 + 1, size - at - 1);
        bytes.append(reinterpret_cast<const char *>(data + at + 1), length);
        cuts.push_back(bytes.size());
        at += length + 1;
    }
    Request whole;
    std::size_t wholeLength = 0;
    const HeadResult wholeResult = velk::gateway::parseHead(bytes, &whole, &wholeLength);

    Request piecewise;
    std::size_t length = 0;
    HeadResult result = HeadResult::incomplete;
    for (const std::size_t cut : cuts) {
        result = velk::gateway::parseHead(std::string_view(bytes).substr(0, cut), &piecewise, &length);
        if (result != HeadResult::incomplete) break;
    }
    // Refused as soon as a limit is passed: perhaps earlier than whole,
    // never later, and a head that was whole reads the same.
    if (result == HeadResult::ready) {
        check(wholeResult == HeadResult::ready && length == wholeLength);
        check(piecewise.method == whole.method && piecewise.path == whole.path && piecewise.headers == whole.headers);
        check(length <= velk::gateway::maxHeadBytes);
    }
    if (wholeResult != HeadResult::ready) return 0;

    const std::string_view raw = std::string_view(bytes).substr(wholeLength);
    ChunkedBody atOnce;
    std::string wholeBody;
    const auto wholeChunks = atOnce.take(raw, &wholeBody);
    ChunkedBody asItComes;
    std::string body;
    auto chunks = ChunkedBody::Result::incomplete;
    for (const std::size_t cut : cuts) {
        if (cut <= wholeLength) continue;
        chunks = asItComes.take(raw.substr(0, cut - wholeLength), &body);
        if (chunks != ChunkedBody::Result::incomplete) break;
    }
    check(body.size() <= velk::gateway::maxBodyBytes && wholeBody.size() <= velk::gateway::maxBodyBytes);
    if (chunks == ChunkedBody::Result::done) {
        check(wholeChunks == ChunkedBody::Result::done && body == wholeBody);
        check(asItComes.consumed() == atOnce.consumed() && atOnce.consumed() <= raw.size());
    }
    return 0;
}
