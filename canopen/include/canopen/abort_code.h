// SPDX-License-Identifier: MIT
// SDO abort codes: the 32-bit reasons a client or server gives when it
// ends a transfer early.
#pragma once

#include <cstdint>

namespace velk::canopen {

// One row a code: the name, the number, the meaning. Both the constants and
// abortCodeText come from it, so they cannot drift apart.
#define VELK_SDO_ABORT_CODES(XX)                                                                                       \
    XX(toggleBitNotAlternated, 0x05030000, "Toggle bit not alternated")                                                \
    XX(protocolTimedOut, 0x05040000, "SDO protocol timed out")                                                         \
    XX(commandSpecifierUnknown, 0x05040001, "Client/server command specifier not valid or unknown")                    \
    XX(invalidBlockSize, 0x05040002, "Invalid block size (block mode)")                                                \
    XX(invalidSequenceNumber, 0x05040003, "Invalid sequence number (block mode)")                                      \
    XX(crcError, 0x05040004, "CRC error (block mode)")                                                                 \
    XX(outOfMemory, 0x05040005, "Out of memory")                                                                       \
    XX(unsupportedAccess, 0x06010000, "Unsupported access to an object")                                               \
    XX(readWriteOnly, 0x06010001, "Attempt to read a write only object")                                               \
    XX(writeReadOnly, 0x06010002, "Attempt to write a read only object")                                               \
    XX(objectDoesNotExist, 0x06020000, "Object does not exist in the object dictionary")                               \
    XX(cannotBeMapped, 0x06040041, "Object cannot be mapped to the PDO")                                               \
    XX(pdoLengthExceeded, 0x06040042, "The number and length of the objects to be mapped would exceed the PDO length") \
    XX(parameterIncompatible, 0x06040043, "General parameter incompatibility")                                         \
    XX(internalIncompatible, 0x06040047, "General internal incompatibility in the device")                             \
    XX(hardwareError, 0x06060000, "Access failed due to a hardware error")                                             \
    XX(lengthMismatch, 0x06070010, "Data type does not match, length of service parameter does not match")             \
    XX(lengthTooHigh, 0x06070012, "Data type does not match, length of service parameter too high")                    \
    XX(lengthTooLow, 0x06070013, "Data type does not match, length of service parameter too low")                      \
    XX(subIndexDoesNotExist, 0x06090011, "Sub-index does not exist")                                                   \
    XX(invalidValue, 0x06090030, "Invalid value for parameter")                                                        \
    XX(valueTooHigh, 0x06090031, "Value of parameter written too high")                                                \
    XX(valueTooLow, 0x06090032, "Value of parameter written too low")                                                  \
    XX(maximumBelowMinimum, 0x06090036, "Maximum value is less than minimum value")                                    \
    XX(resourceNotAvailable, 0x060A0023, "Resource not available: SDO connection")                                     \
    XX(generalError, 0x08000000, "General error")                                                                      \
    XX(cannotTransfer, 0x08000020, "Data cannot be transferred or stored to the application")                          \
    XX(cannotTransferLocalControl, 0x08000021,                                                                         \
       "Data cannot be transferred or stored to the application because of local control")                             \
    XX(cannotTransferDeviceState, 0x08000022,                                                                          \
       "Data cannot be transferred or stored to the application because of the present device state")                  \
    XX(noObjectDictionary, 0x08000023,                                                                                 \
       "Object dictionary dynamic generation failed or no object dictionary is present")                               \
    XX(noDataAvailable, 0x08000024, "No data available")

// The fixed 32-bit underlying type lets any abort code be cast to AbortCode, even one that has no
// enumerator, and keeps its number unchanged. So a switch over an AbortCode that came from a
// number still needs a path for values outside the list.
enum class AbortCode : std::uint32_t {
// Turns one row of the table into one enumerator and drops its text. The first row becomes
// `toggleBitNotAlternated = 0x05030000,`. The comma after the last row is allowed in an enum, so
// no row needs special handling. The macro must take the same three arguments as the rows have, so
// a new column in the table means changing this one too.
#define VELK_ABORT_ENUM(name, code, text) name = code,
    // The table calls whatever macro it is given once per row, so a row added there becomes an
    // enumerator here with no edit to the enum. Two rows with the same name would not compile, but
    // two with the same number would: the enum would then hold two names for one value. The helper
    // macro is undefined right after, as macros ignore namespaces and it would otherwise reach
    // every file that includes this header.
    VELK_SDO_ABORT_CODES(VELK_ABORT_ENUM)
#undef VELK_ABORT_ENUM
};

// The meaning of `code`; null for a code not in the table.
const char *abortCodeText(std::uint32_t code);
// The cast is what selects the overload for plain numbers: a scoped enum does not convert to an
// integer by itself, and without the cast this function would call itself without end. The result
// can be null here too, when the AbortCode was cast from a number the table lacks, so check it
// before building a std::string from it.
inline const char *abortCodeText(AbortCode code) { return abortCodeText(static_cast<std::uint32_t>(code)); }

}  // namespace velk::canopen
