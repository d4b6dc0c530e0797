// SPDX-License-Identifier: MIT
#include "canopen/abort_code.h"

namespace velk::canopen {

// Each row of the macro list becomes one case; a code without a row gives nullptr.
const char *abortCodeText(std::uint32_t code) {
    switch (code) {
#define VELK_ABORT_TEXT(name, number, text) \
    case number: return text;
        VELK_SDO_ABORT_CODES(VELK_ABORT_TEXT)
#undef VELK_ABORT_TEXT
    }
    return nullptr;
}

}  // namespace velk::canopen
