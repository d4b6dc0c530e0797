// SPDX-License-Identifier: MIT
// What the tests of velkgate's HTTP side start: a simulated bridge whose
// node 1 serves the I/O data sheet, and velkgate on the simulator's own
// loopback address (so that tests in parallel do not meet) with that
// sheet and its commands allowed. The test program defines EDS_DIR and
// VELKGATE_PATH.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/eds.h"

namespace velk::test {

inline sim::SimulatorOptions ioRigOptions() {
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
    std::stringstream text;
    text << in.rdbuf();
    sim::SimulatorOptions o;
    o.nodeSheets[1] = canopen::readDataSheet(text.str(), "velk_io.eds");
    return o;
}

inline std::vector<std::string> httpGatewayCommand(const std::string &rig, const std::string &host, int port) {
    return {VELKGATE_PATH,
            "--rig",
            rig,
            "--bridge",
            host,
            "--http",
            host + ":" + std::to_string(port),
            "--eds",
            "1:" + std::string(EDS_DIR) + "/velk_io.eds",
            "--commands",
            "read-write"};
}

}  // namespace velk::test
