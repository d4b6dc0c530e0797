// SPDX-License-Identifier: MIT
/* Compiled as C: the public header must stay plain C. Calls every export
 * on a process that has no bridge. */
#include <stdio.h>

#include "velkcanopen.h"

// Compares the result code of one exported function after another with the one expected while no
// link is open. The calls go through expect, which reports a mismatch on stderr and adds to
// failures. Nothing stops at the first mismatch, so one run shows them all, and main turns the
// counter into the exit status. The connection attempt comes near the end, so the calls before it
// see a process that has not yet tried to connect.
static int failures = 0;

static void VELK_CALL onPdo(int32_t count, int32_t overflow) {
    (void)count;
    (void)overflow;
}
static void VELK_CALL onEvent(int32_t kind, int32_t code, EmergencyInfo emergency, uint8_t node) {
    (void)kind;
    (void)code;
    (void)emergency;
    (void)node;
}

// Also used for a plain count further down. Both values are cast to int to match the %d in the
// format.
static void expect(const char *what, ApiResult got, ApiResult want) {
    if (got != want) {
        fprintf(stderr, "%s: got %d, want %d\n", what, (int)got, (int)want);
        ++failures;
    }
}

int main(void) {
    // Both start at 0xEE so that any write by the failing call shows, even a write of zero.
    uint8_t v0 = 0xEE, v1 = 0xEE;
    expect("CAN_SetTCPTimeout", CAN_SetTCPTimeout(1000), VELK_OK);
    expect("CAN_Disconnect", CAN_Disconnect(), VELK_OK);
    expect("CAN_GetFirmwareVersion", CAN_GetFirmwareVersion(&v0, &v1), VELK_NOT_CONNECTED);
    if (v0 != 0xEE || v1 != 0xEE) {
        fprintf(stderr, "outputs written on failure\n");
        ++failures;
    }
    {
        PdoRecord pdo = {0x181, 0, 2, {0x11, 0x22}};
        expect("CAN_TransmitPDO", CAN_TransmitPDO(pdo), VELK_NOT_CONNECTED);
        expect("CAN_RequestPDO", CAN_RequestPDO(pdo), VELK_NOT_CONNECTED);
        expect("CAN_RegisterPDO", CAN_RegisterPDO(pdo), VELK_NOT_CONNECTED);
        expect("CAN_UnregisterPDOs", CAN_UnregisterPDOs(), VELK_NOT_CONNECTED);
        expect("CAN_SetPDOBufferSize", CAN_SetPDOBufferSize(10), VELK_NOT_CONNECTED);
        expect("CAN_GetPDO", CAN_GetPDO(&pdo), VELK_NOT_CONNECTED);
        {
            // Starts at 7 because this output, unlike the firmware version's, must be written on
            // failure: the 0 expected below can only come from the call.
            int32_t count = 7;
            expect("CAN_GetPDOs", CAN_GetPDOs(&pdo, 1, &count, NULL, 0), VELK_NOT_CONNECTED);
            expect("CAN_GetPDOs count", count, 0);
            // The setting needs no link: 51 is refused as a value, with VELK_FAILED and not
            // VELK_NOT_CONNECTED, and 0 is accepted.
            expect("CAN_SetReceiveGathering", CAN_SetReceiveGathering(51), VELK_FAILED);
            expect("CAN_SetReceiveGathering", CAN_SetReceiveGathering(0), VELK_OK);
        }
        // Passing real functions lets the C compiler check both callback signatures, calling
        // convention included.
        expect("CAN_RegisterEvents", CAN_RegisterEvents(onPdo, onEvent), VELK_NOT_CONNECTED);
    }
    {
        uint8_t nodes[128], byte = 0;
        int32_t value = 0;
        expect("CAN_GetBridgeConfiguration", CAN_GetBridgeConfiguration(&byte, &value), VELK_NOT_CONNECTED);
        expect("CAN_SetBridgeConfiguration", CAN_SetBridgeConfiguration(1, 500), VELK_NOT_CONNECTED);
        expect("CAN_ResetBridge", CAN_ResetBridge(), VELK_NOT_CONNECTED);
        expect("CAN_GetLastBridgeError", CAN_GetLastBridgeError(&value), VELK_NOT_CONNECTED);
        expect("CAN_GetBridgeResetCode", CAN_GetBridgeResetCode(&value), VELK_NOT_CONNECTED);
        expect("CAN_EnumerateNodes", CAN_EnumerateNodes(nodes), VELK_NOT_CONNECTED);
        expect("CAN_FindNode", CAN_FindNode(5, &byte), VELK_NOT_CONNECTED);
        expect("CAN_SetNodeState", CAN_SetNodeState(5, VELK_NMT_START), VELK_NOT_CONNECTED);
        expect("CAN_GetNodeState", CAN_GetNodeState(5, &byte), VELK_NOT_CONNECTED);
    }
    {
        uint8_t buffer[4] = {0};
        SdoResult result = {0, 0, 0};
        expect("CAN_SDORead", CAN_SDORead(5, 0x1000, 0, buffer, 4, &result), VELK_NOT_CONNECTED);
        expect("CAN_SDOWrite", CAN_SDOWrite(5, 0x1000, 0, buffer, 4, &result), VELK_NOT_CONNECTED);
    }
    {
        /* Discovery broadcasts beyond this machine: only linked here, run in
         * the network-namespace tests. */
        int32_t(VELK_CALL * enumerate)(BridgeAddress *, int32_t) = CAN_EnumerateBridges;
        // The exact pointer types make the compiler compare the header's declarations with the
        // signatures written here, without a call.
        ApiResult(VELK_CALL * assign)(uint32_t, MacAddress) = CAN_SetIPAddress;
        if (enumerate == NULL || assign == NULL) ++failures;
    }
    {
        // The version numbers start at -1, so a call that returns VELK_OK without writing one of
        // them fails the check for negatives below.
        int32_t state = -1, major = -1, minor = -1, patch = -1;
        EventRecord event;
        expect("CAN_GetLinkState", CAN_GetLinkState(&state), VELK_OK);
        if (state != VELK_LINK_CLOSED) ++failures;
        // An empty event queue answers with the same code as an empty PDO buffer.
        expect("CAN_GetEvent", CAN_GetEvent(&event), VELK_NO_PDO);
        expect("CAN_GetLibraryVersion", CAN_GetLibraryVersion(&major, &minor, &patch), VELK_OK);
        if (major < 0 || minor < 0 || patch < 0) ++failures;
    }
    /* 127.254.254.254: nobody listens there. */
    expect("CAN_Connect", CAN_Connect(0xFEFEFE7Fu), VELK_FAILED);
    // Disconnecting after a failed connect is as good as disconnecting with no link at all: both
    // give VELK_OK.
    expect("CAN_Disconnect", CAN_Disconnect(), VELK_OK);
    // The whole program counts as one test: three mismatches still print "0 passed, 1 failed" and
    // exit with 1.
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
