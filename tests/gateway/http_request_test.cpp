// SPDX-License-Identifier: MIT
// How velkgate's server reads a request's head and a chunked body from the
// bytes a client sends, hostile ones first.
#include <string>

#include <gtest/gtest.h>

#include "http_request.h"

namespace {

using velk::gateway::ChunkedBody;
using velk::gateway::HeadResult;
using velk::gateway::Request;

// Feeds parseHead one complete byte string per case and checks its verdict. Path and length are
// compared for ready heads alone, so the other cases leave the path empty.
TEST(HttpHead, LinesAreReadOrRefusedAsTheyCome) {
    struct Case {
        const char *what;
        std::string bytes;
        HeadResult result;
        const char *path;
    };
    const Case cases[] = {
        {"a GET", "GET /api/link HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", HeadResult::ready, "/api/link"},
        {"a query is not the path", "GET /api/nodes?x=/api/nmt HTTP/1.1\r\n\r\n", HeadResult::ready, "/api/nodes"},
        {"not yet whole", "GET /api/link HTTP/1.1\r\nHost: 127.0.0.1\r\n", HeadResult::incomplete, ""},
        {"a folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", HeadResult::malformed, ""},
        {"space before a colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", HeadResult::malformed, ""},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadResult::malformed, ""},
        {"a target with a scheme", "GET http://elsewhere/api/link HTTP/1.1\r\n\r\n", HeadResult::malformed, ""},
        {"no version", "GET /\r\n\r\n", HeadResult::malformed, ""},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadResult::malformed, ""},
        {"100 header lines",
         [] {
             // The request line does not count towards the limit: 100 header lines after it are
             // still accepted, and the next case adds one more to cross it.
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 100; ++i) s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         HeadResult::ready, "/"},
        {"101 header lines",
         [] {
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 101; ++i) s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         HeadResult::tooLarge, ""},
        {"one line past 32 KiB, unfinished", "GET / HTTP/1.1\r\nX: " + std::string(32 * 1024, 'a'),
         HeadResult::tooLarge, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Request request;
        std::size_t length = 0;
        EXPECT_EQ(velk::gateway::parseHead(c.bytes, &request, &length), c.result);
        if (c.result == HeadResult::ready) {
            EXPECT_EQ(request.path, c.path);
            // No case has bytes after the blank line, so a ready head must span the whole input.
            // The length tells the caller where a body would begin.
            EXPECT_EQ(length, c.bytes.size());
        }
    }
}

TEST(HttpHead, HeadersAreFoundInAnyLetterCaseAndKeepAliveFollowsTheVersion) {
    Request request;
    std::size_t length = 0;
    // The spaces around 12 must be trimmed from the value, and the bytes after the blank line must
    // not disturb the head. Under HTTP/1.0 a connection closes by default, so it is the Connection
    // header that keeps this one open.
    ASSERT_EQ(velk::gateway::parseHead("POST /api/nmt HTTP/1.0\r\ncontent-LENGTH:  12 \r\nConnection: Keep-Alive\r\n"
                                       "X-Twice: 1\r\nx-twice: 2\r\n\r\nbody follows",
                                       &request, &length),
              HeadResult::ready);
    EXPECT_EQ(request.value("Content-Length"), "12");
    EXPECT_EQ(request.count("X-Twice"), 2u);
    EXPECT_TRUE(request.hasBody());
    EXPECT_FALSE(request.chunked());
    EXPECT_TRUE(request.keepsAlive());
    // The same request object is reused with HTTP/1.1, where connections persist by default:
    // "close" ends that, and having no Connection header, as below, keeps it open.
    request.version = "HTTP/1.1";
    request.headers = {{"Connection", "close"}};
    EXPECT_FALSE(request.keepsAlive());
    // A Content-Length of 0 counts as no body, so the header's presence alone does not decide it.
    request.headers = {{"Content-Length", "0"}};
    EXPECT_FALSE(request.hasBody());
    EXPECT_TRUE(request.keepsAlive());
}

// Every way of cutting a body into reads gives the same result as the
// bytes at once.
ChunkedBody::Result decodedByteByByte(const std::string &raw, std::string *body) {
    // Each call passes the whole prefix received so far, not just the new byte, to the same
    // decoder and the same body. Bytes already decoded must therefore not show up in the body
    // twice. The loop stops at the first result other than incomplete, which must match the result
    // of a single call.
    ChunkedBody chunks;
    auto result = ChunkedBody::Result::incomplete;
    for (std::size_t n = 1; n <= raw.size() && result == ChunkedBody::Result::incomplete; ++n)
        result = chunks.take(std::string_view(raw).substr(0, n), body);
    return result;
}

TEST(HttpChunkedBody, IsDecodedAsItComesWithinTheLimit) {
    struct Case {
        const char *what;
        std::string raw;
        ChunkedBody::Result result;
        std::string body;
    };
    // Chunk sizes are hexadecimal: 4000 is 16384 bytes, which has to equal maxBodyBytes for these
    // cases to hold. If the limit changes, the literals 4000 and 4001 must change with it.
    const std::string big(velk::gateway::maxBodyBytes, 'b');
    // The expected body also covers refused and unfinished input, since data decoded before the
    // failure stays in it: "abc" remains when a fourth byte stands where the line end belongs. A
    // size above the limit is refused from its size line, before any of that chunk's data is
    // added.
    const Case cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ChunkedBody::Result::done, "abcde"},
        {"extensions and trailers", "3;name=x\r\nabc\r\n0\r\nExpires: never\r\n\r\n", ChunkedBody::Result::done, "abc"},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", ChunkedBody::Result::done, "0123456789"},
        {"the limit exactly", "4000\r\n" + big + "\r\n0\r\n\r\n", ChunkedBody::Result::done, big},
        {"one byte past the limit, refused before its data", "4001\r\nb", ChunkedBody::Result::tooLarge, ""},
        {"past the limit in two chunks", "4000\r\n" + big + "\r\n1\r\n", ChunkedBody::Result::tooLarge, big},
        {"a size of nine digits", "000000001\r\na\r\n0\r\n\r\n", ChunkedBody::Result::malformed, ""},
        {"a size that is not hex", "g\r\n", ChunkedBody::Result::malformed, ""},
        {"no size", "\r\n", ChunkedBody::Result::malformed, ""},
        {"a negative size", "-1\r\n", ChunkedBody::Result::malformed, ""},
        {"data longer than its size", "3\r\nabcd\r\n", ChunkedBody::Result::malformed, "abc"},
        {"cut short", "3\r\nab", ChunkedBody::Result::incomplete, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string whole, piecewise;
        ChunkedBody chunks;
        EXPECT_EQ(chunks.take(c.raw, &whole), c.result);
        EXPECT_EQ(whole, c.body);
        if (c.result == ChunkedBody::Result::done) {
            // consumed() counts framing as well as data, including extensions, trailers and the
            // final blank line, so here it equals the raw length.
            EXPECT_EQ(chunks.consumed(), c.raw.size());
        }
        EXPECT_EQ(decodedByteByByte(c.raw, &piecewise), c.result);
        EXPECT_EQ(piecewise, c.body);
    }
}

// What follows a body is the next request's, left unread.
TEST(HttpChunkedBody, StopsAtItsEnd) {
    // The body's framing takes 3 + 4 + 3 + 2 = 12 bytes, so consumed() must be 12 and the rest
    // starts exactly at the second GET.
    const std::string raw = "2\r\nok\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    ChunkedBody chunks;
    std::string body;
    ASSERT_EQ(chunks.take(raw, &body), ChunkedBody::Result::done);
    EXPECT_EQ(raw.substr(chunks.consumed()), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
