// SPDX-License-Identifier: MIT
// One host process of the load test: COUNT mixed commands through the
// exports against the simulated bridge at ADDRESS, each answer checked.
// Prints "ok COUNT" and exits 0 when every answer was the right one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopback.h"
#include "velkcanopen.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: load_client ADDRESS COUNT\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    CAN_SetTCPTimeout(10000);
    if (CAN_Connect(velk::sim::addressInteger(argv[1])) != VELK_OK) return 1;
    for (int i = 0; i < count; ++i) {
        const int node = 1 + i % 3;
        std::uint8_t a = 0, b = 0, serial[4] = {};
        SdoResult r{};
        bool right = false;
        switch (i % 3) {
        case 0: right = CAN_GetFirmwareVersion(&a, &b) == VELK_OK && a == 1 && b == 0; break;
        case 1:
            right = CAN_SDORead(node, 0x1018, 4, serial, 4, &r) == VELK_OK && r.status == VELK_SDO_SUCCESS &&
                    serial[0] == node && serial[3] == 0x10;
            break;
        default: right = CAN_FindNode(node, &a) == VELK_OK && a == VELK_NODE_PRESENT; break;
        }
        if (!right) {
            std::printf("wrong answer at command %d\n", i);
            return 1;
        }
    }
    CAN_Disconnect();
    std::printf("ok %d\n", count);
    return 0;
}
