// SPDX-License-Identifier: MIT
// Any bytes as a candump log: read, written back, read again (trace_round_trip.h).
#include "trace_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return velk::fuzz::traceRoundTrip(velk::canopen::TraceFormat::log, data, size);
}
