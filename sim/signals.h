// SPDX-License-Identifier: MIT
// Values of the simulator's own devices that change by themselves, so that
// their TPDOs carry something to watch: a counter, a ramp and a sine.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "canopen/eds.h"
#include "object_dictionary.h"

namespace velk::sim {

struct Signal {
    enum class Shape { counter, ramp, sine };
    std::uint16_t index = 0;
    std::uint8_t subIndex = 0;
    Shape shape = Shape::counter;
    // counter: milliseconds since the start, plus `base`; ramp: `base` up to
    // `base + amplitude` and again, once a period; sine: `base` plus
    // `amplitude` times the sine, once a period.
    double base = 0, amplitude = 0;
    std::chrono::milliseconds period{1000};
};

// The signals of a data sheet of the simulator's own (velk_io.eds,
// velk_sensor.eds, known by vendor and product number); none for any other
// device, whose values stay as written.
std::vector<Signal> signalsOf(const canopen::DataSheet &sheet);

// Puts each signal's value at `elapsed` into the dictionary, as a value of
// the entry's type.
void updateSignals(const std::vector<Signal> &signals, std::chrono::milliseconds elapsed, ObjectDictionary *od);

}  // namespace velk::sim
