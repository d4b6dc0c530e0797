// What the simulator knows of CANopen's data types: how many bytes a value
// takes and how two values order. Kept to these two questions so that a
// full codec can take their place without the dictionary noticing.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::sim {

// CANopen data types, as a data sheet's DataType= numbers them.
enum DataType : std::uint16_t {
    edsBoolean = 0x01,
    edsInteger8 = 0x02,
    edsInteger16 = 0x03,
    edsInteger32 = 0x04,
    edsUnsigned8 = 0x05,
    edsUnsigned16 = 0x06,
    edsUnsigned32 = 0x07,
    edsReal32 = 0x08,
    edsVisibleString = 0x09,
    edsOctetString = 0x0A,
    edsUnicodeString = 0x0B,
    edsTimeOfDay = 0x0C,
    edsTimeDifference = 0x0D,
    edsDomain = 0x0F,
    edsInteger24 = 0x10,
    edsReal64 = 0x11,
    edsInteger40 = 0x12,
    edsInteger48 = 0x13,
    edsInteger56 = 0x14,
    edsInteger64 = 0x15,
    edsUnsigned24 = 0x16,
    edsUnsigned40 = 0x18,
    edsUnsigned48 = 0x19,
    edsUnsigned56 = 0x1A,
    edsUnsigned64 = 0x1B,
};

// Bytes of a value of the type; 0 for the types of any size (strings,
// domains) and for numbers that are no type.
std::size_t dataTypeSize(std::uint16_t dataType);

// How value `a` orders against `b`, both little-endian values of the type:
// as signed or unsigned integers or as reals, by the type. Unordered for a
// type without an order (strings, domains, times), for a value of another
// size, and for a NaN.
std::partial_ordering compareAsType(std::uint16_t dataType, std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b);

}  // namespace velk::sim
