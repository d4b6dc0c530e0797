// SPDX-License-Identifier: MIT
// The text helpers live in text/, apart from the CANopen knowledge; this
// header gives their names a canopen:: spelling too, for the code that
// writes them so.
#pragma once

#include "text/text.h"

namespace velk::canopen {

using text::decimalUnlessHex;
using text::equalsIgnoringCase;
using text::hexText;
using text::ipv4TextFirstOctetHigh;
using text::lowerCase;
using text::macText;
using text::parseHexBytes;
using text::parseIpv4;
using text::parseMac;
using text::parseNumber;
using text::trim;

}  // namespace velk::canopen
