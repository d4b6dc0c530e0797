// What a tolerant reader says about input it left out.
#pragma once

#include <string>

namespace velk::canopen {

// "dev.eds:42: [2001] DataType 'xyz' is not a number; the entry is left
// out": `text` carries the file name and line, `line` the line alone (0
// where the warning is about the whole file).
struct Warning {
    int line = 0;
    std::string text;
};

}  // namespace velk::canopen
