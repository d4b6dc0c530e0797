// velkcan's PDO configuration commands: mappings shown and written, a DCF
// applied, received PDOs decoded by their mapping, and SYNC sent.
#pragma once

#include <string>
#include <vector>

namespace velk::tool {

// `pdo map NODE [tpdo|rpdo N ENTRY...]`: without a PDO, every RPDO and
// TPDO parameter of the node (read by SDO, or with `offline` from the data
// sheet); with one, its new mapping written in the order CiA 301 requires.
void pdoMap(const std::vector<std::string> &words, const std::string &sheetPath, bool offline);
// `dcf apply NODE FILE`.
void dcfApply(const std::string &nodeText, const std::string &path);
// `pdo monitor --eds FILE --node N`: the node's TPDOs, mapping read by SDO,
// each shown as its entries named and typed by the data sheet.
void pdoMonitorDecoded(const std::string &sheetPath, const std::string &nodeText, double seconds);
// `sync --period MS [--duration S]`.
void sync(int periodMs, double seconds);

}  // namespace velk::tool
