// SPDX-License-Identifier: MIT
// What a tolerant reader says about input it left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::text {

// "dev.eds:42: [2001] DataType 'xyz' is not a number; the entry is left
// out": `text` carries the file name and line, `line` the line alone (0
// where the warning is about the whole file).
struct Warning {
    std::uint64_t line = 0;
    std::string text;
};

// The warnings of one read. A file of nothing but bad lines must cost no
// more than a small multiple of the file, and nobody reads ten million
// warnings: the first `maxKept` are kept whole, the rest only counted, and
// finish() says how many those were.
class WarningLog {
public:
    static constexpr std::size_t maxKept = 100;

    explicit WarningLog(std::vector<Warning> &into) : into_(&into) {}

    // False once the log is full: a caller may then skip building the text.
    bool keeping() const { return into_->size() < maxKept; }
    void add(std::uint64_t line, std::string text) {
        if (keeping()) {
            into_->push_back({line, std::move(text)});
        } else {
            ++leftOut_;
        }
    }
    // Counts one warning without its text (the log is full).
    void count() { ++leftOut_; }
    std::uint64_t leftOut() const { return leftOut_; }
    // The last line of the list, once the reader is done: "dev.eds: and
    // 9999900 more warnings".
    void finish(std::string_view fileName) {
        if (leftOut_ == 0) return;
        into_->push_back({0, std::string(fileName) + ": and " + std::to_string(leftOut_) + " more warning" +
                                 (leftOut_ == 1 ? "" : "s")});
        leftOut_ = 0;
    }

private:
    std::vector<Warning> *into_;
    std::uint64_t leftOut_ = 0;
};

}  // namespace velk::text
