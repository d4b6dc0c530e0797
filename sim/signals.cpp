// SPDX-License-Identifier: MIT
#include "signals.h"

#include <cmath>
#include <numbers>
#include <string>

#include "canopen/text.h"

namespace velk::sim {
namespace {

// A missing key and text that parseNumber refuses both count as no match, so a data sheet without
// a usable vendor or product number ends up with no signals rather than an error. The iterator is
// tested before it is dereferenced.
bool isNumber(const canopen::KeyValues &info, const char *key, unsigned long long expected) {
    const auto found = info.find(key);
    unsigned long long value = 0;
    return found != info.end() && canopen::parseNumber(canopen::trim(found->second), 0xFFFFFFFF, &value) &&
           value == expected;
}

constexpr unsigned long long ownVendor = 0x5A7, ioProduct = 0x1001, sensorProduct = 0x2001;

}  // namespace

std::vector<Signal> signalsOf(const canopen::DataSheet &sheet) {
    using namespace std::chrono_literals;
    // The vendor is settled first, because another maker's device may carry the same product
    // number, and its values must stay as written.
    if (!isNumber(sheet.deviceInfo, "VendorNumber", ownVendor)) return {};
    if (isNumber(sheet.deviceInfo, "ProductNumber", ioProduct))
        return {{0x2100, 0, Signal::Shape::counter, 0, 0, 1ms},
                {0x6401, 1, Signal::Shape::ramp, 0, 1000, 10s},
                {0x6401, 2, Signal::Shape::sine, 0, 1000, 4s}};
    // Tenths of a degree around 21.5 °C.
    if (isNumber(sheet.deviceInfo, "ProductNumber", sensorProduct))
        return {{0x6000, 0, Signal::Shape::sine, 215, 50, 20s}};
    return {};
}

void updateSignals(const std::vector<Signal> &signals, std::chrono::milliseconds elapsed, ObjectDictionary *od) {
    for (const Signal &s : signals) {
        const OdEntry *entry = od->entry(s.index, s.subIndex);
        if (entry == nullptr) continue;
        // Worked out for every shape, so the period must not be zero even for a counter, which
        // makes no use of the phase. At 12500 ms a 10 s ramp has 2500 / 10000 = 0.25 and gives 250
        // of 1000.
        const double phase =
            static_cast<double>(elapsed.count() % s.period.count()) / static_cast<double>(s.period.count());
        long long value = 0;
        switch (s.shape) {
        case Signal::Shape::counter: value = static_cast<long long>(s.base) + elapsed.count(); break;
        // The phase stays below 1, but rounding still lets the top value show: 9999 ms gives
        // 999.9, stored as 1000, and 10000 ms is back at 0.
        case Signal::Shape::ramp: value = std::llround(s.base + s.amplitude * phase); break;
        case Signal::Shape::sine:
            value = std::llround(s.base + s.amplitude * std::sin(2 * std::numbers::pi * phase));
            break;
        }
        const auto type = static_cast<canopen::DataType>(entry->dataType);
        const canopen::DataTypeInfo *info = canopen::dataTypeInfo(entry->dataType);
        if (info == nullptr || info->size == 0 || info->size > 8) continue;
        // A counter wraps as the entry's type does.
        const unsigned bits = static_cast<unsigned>(info->size * 8);
        // The mask keeps the low bits, so 300 in an 8-bit entry becomes 44. 64-bit types are left
        // out because shifting 1ull by 64 is undefined.
        if (info->kind == canopen::TypeKind::unsignedInteger && bits < 64)
            value = static_cast<long long>(static_cast<unsigned long long>(value) & ((1ull << bits) - 1));
        // Encoding into a copy keeps the entry's other fields and leaves the dictionary as it was
        // if the value cannot be encoded.
        OdEntry changed = *entry;
        if (!canopen::encodeValue(type, std::to_string(value), &changed.value, nullptr)) continue;
        od->set(s.index, s.subIndex, std::move(changed));
    }
}

}  // namespace velk::sim
