// SPDX-License-Identifier: MIT
// A simulated node's PDOs as its object dictionary describes them: the
// rules its PDO parameters change by, the bytes of a TPDO from the values it
// holds, and an RPDO's bytes written to the entries it maps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "canopen/pdo_mapping.h"
#include "object_dictionary.h"

namespace velk::sim {

// Whether `value` may be written to (index, sub-index) of a PDO parameter
// now, as CiA 301 has a device take mapping changes; abortNone for any
// other index. Refused:
//  - a mapping entry or count while the PDO exists (COB-ID valid), or an
//    entry while the count is not 0: 0x06010000 (unsupported access);
//  - an entry of an object or sub-index the node lacks: 0x06020000;
//  - an entry the node cannot map (not PDOMapping, the access of the other
//    direction, a bit length other than its type's): 0x06040041;
//  - a count beyond the entries the node has, or whose entries are more
//    than 64 bits: 0x06040042;
//  - a new CAN identifier for a PDO that exists, or a reserved
//    transmission type (241..251): 0x06090030.
SdoAbort checkPdoParameterWrite(const ObjectDictionary &od, std::uint16_t index, std::uint8_t subindex,
                                const std::vector<std::uint8_t> &value);

// The node's values as the PDO reader reads them.
canopen::EntryReader dictionaryReader(const ObjectDictionary &od);

// The PDOs the node has parameters for, by number.
std::vector<int> pdoNumbers(const ObjectDictionary &od, canopen::PdoDirection direction);

// The bytes of a TPDO from the values the node holds now; none when the
// PDO does not exist or maps nothing.
std::optional<std::vector<std::uint8_t>> tpdoData(const ObjectDictionary &od, const canopen::Pdo &pdo);

// Writes an RPDO's bytes to the entries it maps; false, writing nothing,
// when the PDO does not exist or the bytes are fewer than it maps.
bool applyRpdo(ObjectDictionary &od, const canopen::Pdo &pdo, std::span<const std::uint8_t> data);

}  // namespace velk::sim
