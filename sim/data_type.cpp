#include "data_type.h"

#include <cstring>

namespace velk::sim {
namespace {

enum class Kind { unsignedInteger, signedInteger, real, unordered };

struct Shape {
    std::size_t size;
    Kind kind;
};

Shape shapeOf(std::uint16_t dataType) {
    switch (dataType) {
    case edsBoolean:
    case edsUnsigned8: return {1, Kind::unsignedInteger};
    case edsUnsigned16: return {2, Kind::unsignedInteger};
    case edsUnsigned24: return {3, Kind::unsignedInteger};
    case edsUnsigned32: return {4, Kind::unsignedInteger};
    case edsUnsigned40: return {5, Kind::unsignedInteger};
    case edsUnsigned48: return {6, Kind::unsignedInteger};
    case edsUnsigned56: return {7, Kind::unsignedInteger};
    case edsUnsigned64: return {8, Kind::unsignedInteger};
    case edsInteger8: return {1, Kind::signedInteger};
    case edsInteger16: return {2, Kind::signedInteger};
    case edsInteger24: return {3, Kind::signedInteger};
    case edsInteger32: return {4, Kind::signedInteger};
    case edsInteger40: return {5, Kind::signedInteger};
    case edsInteger48: return {6, Kind::signedInteger};
    case edsInteger56: return {7, Kind::signedInteger};
    case edsInteger64: return {8, Kind::signedInteger};
    case edsReal32: return {4, Kind::real};
    case edsReal64: return {8, Kind::real};
    // Days and milliseconds: a pair, not one number.
    case edsTimeOfDay:
    case edsTimeDifference: return {6, Kind::unordered};
    default: return {0, Kind::unordered};
    }
}

std::uint64_t littleEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return bits;
}

std::int64_t signExtended(std::uint64_t bits, std::size_t size) {
    const unsigned unused = static_cast<unsigned>(64 - 8 * size);
    return static_cast<std::int64_t>(bits << unused) >> unused;
}

double real(std::uint64_t bits, std::size_t size) {
    if (size == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        float f;
        std::memcpy(&f, &narrow, sizeof f);
        return f;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

std::size_t dataTypeSize(std::uint16_t dataType) { return shapeOf(dataType).size; }

std::partial_ordering compareAsType(std::uint16_t dataType, std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b) {
    const Shape shape = shapeOf(dataType);
    if (shape.size == 0 || a.size() != shape.size || b.size() != shape.size) return std::partial_ordering::unordered;
    const std::uint64_t x = littleEndian(a), y = littleEndian(b);
    switch (shape.kind) {
    case Kind::unsignedInteger: return x <=> y;
    case Kind::signedInteger: return signExtended(x, shape.size) <=> signExtended(y, shape.size);
    case Kind::real: return real(x, shape.size) <=> real(y, shape.size);
    default: return std::partial_ordering::unordered;
    }
}

}  // namespace velk::sim
