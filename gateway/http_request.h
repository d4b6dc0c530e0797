// SPDX-License-Identifier: MIT
// An HTTP/1.1 request as velkgate's server reads it from a client: the
// head parsed when it has all arrived, within limits on its size and its
// number of lines, and a chunked body decoded as its bytes come. No I/O:
// the server feeds the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::gateway {

// A request body larger than any command's.
constexpr std::size_t maxBodyBytes = 16 * 1024;
// A request's line and headers together, and how many header lines: far
// above what a browser or curl sends, far below what costs memory.
constexpr std::size_t maxHeadBytes = 32 * 1024;
constexpr std::size_t maxHeaderLines = 100;

// ASCII letters in either case alike, as header names and schemes are.
bool sameWord(std::string_view a, std::string_view b);
// Without spaces and tabs at either end.
std::string_view trimmed(std::string_view text);

struct Request {
    std::string method, path, version;  // the path without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, in any letter case; null if none.
    const std::string *header(std::string_view name) const;
    std::string value(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    bool chunked() const { return header("Transfer-Encoding") != nullptr; }
    bool hasBody() const;
    // HTTP/1.1 keeps a connection unless told not to; HTTP/1.0 only when told.
    bool keepsAlive() const;
};

enum class HeadResult { incomplete, ready, tooLarge, malformed };

// The request's line and headers, parsed into `request` when `buffer`
// holds them all; `*length` is then the head's length with its blank line.
// tooLarge as soon as the bytes so far pass a limit, whole or not.
HeadResult parseHead(std::string_view buffer, Request *request, std::size_t *length);

// A chunked body read as it arrives: `take` is given the body's bytes so
// far (the same start each time, more of them) and goes on from where it
// stopped.
class ChunkedBody {
public:
    enum class Result { incomplete, done, malformed, tooLarge };
    Result take(std::string_view raw, std::string *body);
    // The body's bytes with their framing, once done.
    std::size_t consumed() const { return at_; }

private:
    enum class State { size, data, dataEnd, trailer };
    State state_ = State::size;
    std::size_t at_ = 0, left_ = 0;
};

}  // namespace velk::gateway
