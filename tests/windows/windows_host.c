// SPDX-License-Identifier: MIT
/* A host as Windows hosts are: it loads VelkCANopen.dll by name, finds each
 * function by its bare name, connects to the bridge at argv[1] and runs a
 * command of each family. The PDO goes out through the declaration that VBA
 * and LabVIEW use for a record passed by value on this bitness. Ends with
 * the link still open, as hosts that forget CAN_Disconnect do: the exit
 * code says whether the process got out whole. One line per step on
 * standard output, "ok ..." or what went wrong. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkcanopen.h"

static HMODULE library;
static int failures = 0;

/* Any function, as casts between function types go through it. */
typedef void (*AnyFunction)(void);

static AnyFunction find(const char *name) {
    AnyFunction function = (AnyFunction)GetProcAddress(library, name);
    if (function == NULL) {
        printf("no function %s\n", name);
        ++failures;
    }
    return function;
}

#define FIND(name) ((name##_t)find(#name))
typedef ApiResult(VELK_CALL *CAN_Connect_t)(uint32_t);
typedef ApiResult(VELK_CALL *CAN_GetFirmwareVersion_t)(uint8_t *, uint8_t *);
typedef ApiResult(VELK_CALL *CAN_EnumerateNodes_t)(uint8_t *);
typedef ApiResult(VELK_CALL *CAN_SDORead_t)(int32_t, int32_t, int32_t, uint8_t *, int32_t, SdoResult *);
typedef ApiResult(VELK_CALL *CAN_RegisterEvents_t)(PdoCallback, EventCallback);
typedef ApiResult(VELK_CALL *CAN_GetLinkState_t)(int32_t *);
typedef ApiResult(VELK_CALL *CAN_GetEvent_t)(EventRecord *);

/* CAN_TransmitPDO(PdoRecord) as a host without records by value declares it:
 * on x64 the caller passes a pointer to its copy of the record; on x86 the
 * record's five 32-bit words are pushed as five arguments. */
#if defined(_WIN64)
typedef ApiResult(VELK_CALL *TransmitAsDeclared)(const PdoRecord *pdo);
#else
typedef ApiResult(VELK_CALL *TransmitAsDeclared)(int32_t cobId, int32_t remote, int32_t length, int32_t data0to3,
                                                 int32_t data4to7);
#endif

/* What the EventCallback was handed, for the main thread to check. */
static volatile LONG emergencies = 0;
static EmergencyInfo seen;
static int32_t seenKind, seenCode;
static uint8_t seenNode;

static void VELK_CALL onEvent(int32_t kind, int32_t code, EmergencyInfo emergency, uint8_t node) {
    if (kind != EmergencyEvent || InterlockedCompareExchange(&emergencies, 0, 0) != 0) return;
    seen = emergency;
    seenKind = kind;
    seenCode = code;
    seenNode = node;
    InterlockedExchange(&emergencies, 1);
}

/* The emergency that the test raises: node 5, code 0x8130, register 0x11,
 * manufacturer bytes 1..5. */
static int isTheEmergency(const EmergencyInfo *e, int32_t node) {
    static const uint8_t data[5] = {1, 2, 3, 4, 5};
    return e->errorCode == 0x8130 && e->errorRegister == 0x11 && memcmp(e->manufacturerData, data, 5) == 0 && node == 5;
}

static void step(const char *what, int ok) {
    if (ok) {
        printf("ok %s\n", what);
    } else {
        printf("failed %s\n", what);
        ++failures;
    }
    fflush(stdout);
}

/* The library's integer form of a dotted address: the first octet lowest. */
static uint32_t addressOf(const char *dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return (uint32_t)(a | b << 8 | c << 16 | d << 24);
}

int main(int argc, char **argv) {
    static const char *const names[] = {"CAN_Connect",
                                        "CAN_Disconnect",
                                        "CAN_SetTCPTimeout",
                                        "CAN_GetFirmwareVersion",
                                        "CAN_GetBridgeConfiguration",
                                        "CAN_SetBridgeConfiguration",
                                        "CAN_ResetBridge",
                                        "CAN_GetLastBridgeError",
                                        "CAN_GetBridgeResetCode",
                                        "CAN_EnumerateNodes",
                                        "CAN_FindNode",
                                        "CAN_SetNodeState",
                                        "CAN_GetNodeState",
                                        "CAN_SDORead",
                                        "CAN_SDOWrite",
                                        "CAN_TransmitPDO",
                                        "CAN_RequestPDO",
                                        "CAN_RegisterPDO",
                                        "CAN_UnregisterPDOs",
                                        "CAN_SetPDOBufferSize",
                                        "CAN_GetPDO",
                                        "CAN_GetPDOs",
                                        "CAN_RegisterEvents",
                                        "CAN_GetLinkState",
                                        "CAN_GetEvent",
                                        "CAN_GetLibraryVersion",
                                        "CAN_SetReceiveGathering",
                                        "CAN_EnumerateBridges",
                                        "CAN_SetIPAddress"};
    size_t i;
    if (argc != 2) {
        fprintf(stderr, "usage: windows_host ADDRESS\n");
        return 2;
    }
    library = LoadLibraryA("VelkCANopen.dll");
    step("loaded VelkCANopen.dll", library != NULL);
    if (library == NULL) return 1;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) find(names[i]);
    step("found every function by its bare name", failures == 0);
    if (failures) return 1;

    step("connected", FIND(CAN_Connect)(addressOf(argv[1])) == VELK_OK);
    {
        uint8_t v0 = 0, v1 = 0;
        step("bridge: firmware version", FIND(CAN_GetFirmwareVersion)(&v0, &v1) == VELK_OK && v0 == 1 && v1 == 0);
    }
    {
        uint8_t nodes[128];
        step("nodes: node 5 present", FIND(CAN_EnumerateNodes)(nodes) == VELK_OK && nodes[5] == VELK_NODE_PRESENT);
    }
    {
        uint8_t type[4] = {0};
        SdoResult result = {0, 0, 0};
        ApiResult r = FIND(CAN_SDORead)(5, 0x1000, 0, type, (int32_t)sizeof type, &result);
        step("SDO: device type read", r == VELK_OK && result.status == VELK_SDO_SUCCESS && result.size == 4);
    }
    {
        PdoRecord pdo = {0x201, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
        TransmitAsDeclared transmit = (TransmitAsDeclared)find("CAN_TransmitPDO");
        ApiResult r;
#if defined(_WIN64)
        r = transmit(&pdo);
#else
        int32_t low, high;
        memcpy(&low, pdo.data, 4);
        memcpy(&high, pdo.data + 4, 4);
        r = transmit(pdo.cobId, pdo.remote, pdo.length, low, high);
#endif
        step("PDO: sent as declared for this bitness", r == VELK_OK);
    }
    {
        /* The test raises the emergency over and over until this program
         * ends: the callback sees one, and the queue keeps one too. */
        EventRecord event;
        int tries, queued = 0;
        step("events: callbacks registered", FIND(CAN_RegisterEvents)(NULL, onEvent) == VELK_OK);
        for (tries = 0; tries < 1000 && InterlockedCompareExchange(&emergencies, 0, 0) == 0; ++tries) Sleep(10);
        step("events: the callback got the emergency's fields intact",
             InterlockedCompareExchange(&emergencies, 0, 0) == 1 && seenKind == EmergencyEvent && seenCode == 0 &&
                 isTheEmergency(&seen, seenNode));
        while (!queued && FIND(CAN_GetEvent)(&event) == VELK_OK)
            queued = event.kind == EmergencyEvent && isTheEmergency(&event.emergency, event.node);
        step("polling: the emergency is in the queue too", queued);
    }
    {
        int32_t state = -1;
        step("polling: link open", FIND(CAN_GetLinkState)(&state) == VELK_OK && state == VELK_LINK_OPEN);
    }
    step("leaving with the link open", failures == 0);
    return failures ? 1 : 0;
}
