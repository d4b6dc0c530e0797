// SPDX-License-Identifier: MIT
// Any text as a data sheet; every entry read must give its value, and the
// value's text must read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "canopen/eds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace velk::canopen;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const DataSheet sheet = readDataSheet(text, "fuzz.eds");
    const auto nodeId = static_cast<std::uint8_t>(size ? data[0] % 128 : 1);
    (void)sheet.isDcf();
    int named = 0;  // findByName walks the whole sheet: a few suffice
    for (const auto &[index, object] : sheet.objects) {
        for (const auto &[sub, entry] : object.entries) {
            std::vector<std::uint8_t> bytes, again;
            std::string error;
            (void)entryLowLimit(entry, nodeId);
            (void)entryHighLimit(entry, nodeId);
            if (named++ < 64) {
                const NameMatch match = sheet.findByName(entry.name);
                if (match.entry && match.ambiguous) std::abort();
            }
            if (!entryValue(entry, nodeId, &bytes, &error)) continue;
            const std::string formatted = formatValue(entry.basicType, bytes);
            if (!encodeValue(entry.basicType, formatted, &again, &error) || again != bytes) std::abort();
        }
    }
    return 0;
}
