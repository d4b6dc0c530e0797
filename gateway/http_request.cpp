// SPDX-License-Identifier: MIT
#include "http_request.h"

#include <cctype>

namespace velk::gateway {

// Turns a connection's bytes into a Request in two steps. parseHead looks at the buffer from its
// first byte on every call and, once the blank line is there, copies the request line and headers
// into the Request's own strings. ChunkedBody then decodes a chunked body and keeps its place
// between calls. Header lookups scan the list in arrival order and compare names through sameWord.
bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const std::string *Request::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (sameWord(n, name)) return &v;
    return nullptr;
}

std::string Request::value(std::string_view name) const {
    const std::string *h = header(name);
    return h ? *h : std::string();
}

std::size_t Request::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto &h) { return sameWord(h.first, name); }));
}

bool Request::hasBody() const { return chunked() || (header("Content-Length") && value("Content-Length") != "0"); }

bool Request::keepsAlive() const {
    // Kept in a named string because trimmed returns a view: trimming the temporary from value
    // directly would leave `connection` dangling.
    const std::string header = value("Connection");
    const std::string_view connection = trimmed(header);
    if (version == "HTTP/1.0") return sameWord(connection, "keep-alive");
    return !sameWord(connection, "close");
}

HeadResult parseHead(std::string_view buffer, Request *request, std::size_t *length) {
    const auto end = buffer.find("\r\n\r\n");
    // Until the blank line is there, every byte counts as head; after that, body bytes already in
    // the buffer do not count against the limits.
    const std::size_t head = end == std::string_view::npos ? buffer.size() : end + 4;
    const auto lines = std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head), '\n');
    // The 2 stands for the request line and the blank line: 100 headers make 102 line feeds. This
    // comes before the incomplete case, so a head that never ends is still refused.
    if (head > maxHeadBytes || static_cast<std::size_t>(lines) > maxHeaderLines + 2) return HeadResult::tooLarge;
    if (end == std::string_view::npos) return HeadResult::incomplete;
    *length = head;
    // Keeps the last header's line break, so each find in the loop below succeeds. For "GET /
    // HTTP/1.1\r\n\r\n", `end` is 14, `rest` has 16 characters, and none are left after the
    // request line.
    std::string_view rest = buffer.substr(0, end + 2);
    const auto lineEnd = rest.find("\r\n");
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    const auto space1 = line.find(' ');
    const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos)
        return HeadResult::malformed;
    request->method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    request->version = line.substr(space2 + 1);
    // Origin form only: a path, never a scheme and host to be taken for one.
    if (request->method.empty() || target.empty() || target[0] != '/') return HeadResult::malformed;
    request->path = target.substr(0, target.find_first_of("?#"));
    request->headers.clear();
    while (!rest.empty()) {
        const auto next = rest.find("\r\n");
        const std::string_view header = rest.substr(0, next);
        rest.remove_prefix(next + 2);
        const auto colon = header.find(':');
        // A folded line, or a name with space before its colon, is how one
        // request is smuggled inside another: refused.
        if (colon == std::string_view::npos || colon == 0 || header[0] == ' ' || header[0] == '\t' ||
            header.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return HeadResult::malformed;
        request->headers.emplace_back(header.substr(0, colon), trimmed(header.substr(colon + 1)));
    }
    return HeadResult::ready;
}

// A size leads to data, data to its line break and back to a size, and size 0 to the trailer,
// which an empty line ends. For "5\r\nhello\r\n0\r\n\r\n", at_ goes through 3, 8, 10, 13 and 15,
// and the body is "hello".
ChunkedBody::Result ChunkedBody::take(std::string_view raw, std::string *body) {
    while (at_ < raw.size()) {
        if (state_ == State::size || state_ == State::trailer) {
            const auto end = raw.find("\r\n", at_);
            // at_ stays at the start of an unfinished line, so the next call reads that line
            // whole.
            if (end == std::string_view::npos) return Result::incomplete;
            const std::string_view line = raw.substr(at_, end - at_);
            at_ = end + 2;
            if (state_ == State::trailer) {
                if (line.empty()) return Result::done;
                continue;
            }
            const std::string_view digits = trimmed(line.substr(0, line.find(';')));
            // Eight hex digits reach at most 0xFFFFFFFF, which stoul can hold; the character check
            // keeps out the signs and the 0x prefix it would accept.
            if (digits.empty() || digits.size() > 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                return Result::malformed;
            left_ = std::stoul(std::string(digits), nullptr, 16);
            if (body->size() + left_ > maxBodyBytes) return Result::tooLarge;
            state_ = left_ == 0 ? State::trailer : State::data;
        } else if (state_ == State::data) {
            const std::size_t n = std::min(left_, raw.size() - at_);
            body->append(raw.substr(at_, n));
            at_ += n;
            left_ -= n;
            if (left_ == 0) state_ = State::dataEnd;
        } else {
            if (raw.size() - at_ < 2) return Result::incomplete;
            if (raw.substr(at_, 2) != "\r\n") return Result::malformed;
            at_ += 2;
            state_ = State::size;
        }
    }
    return Result::incomplete;
}

}  // namespace velk::gateway
