// SPDX-License-Identifier: MIT
/*
 * VelkCANopen: drive a CANopen network through an Ethernet-to-CAN bridge.
 *
 * One bridge at a time, over one TCP connection to its port 23129. Every
 * function returns an ApiResult; outputs are written only when the result is
 * VELK_OK unless a function says otherwise. Nothing is kept of the caller's
 * pointers after a call returns.
 */
#ifndef VELKCANOPEN_H
#define VELKCANOPEN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELK_CALL __stdcall
#else
#define VELK_CALL
#endif

#if defined(VELK_BUILDING_LIBRARY)
#if defined(_WIN32)
#define VELK_API __declspec(dllexport)
#else
#define VELK_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(VELK_STATIC)
#define VELK_API __declspec(dllimport)
#else
#define VELK_API
#endif

/*
 * Record sizes and offsets are part of the ABI, the same for 32- and 64-bit
 * hosts.
 */
#if defined(__cplusplus)
#define VELK_STATIC_ASSERT(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VELK_STATIC_ASSERT(name, condition) _Static_assert(condition, #name)
#else
#define VELK_STATIC_ASSERT(name, condition) typedef char velk_assert_##name[(condition) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every export. */
typedef int32_t ApiResult;

/*
 * One row a result: its name, its value and what it means. The names below,
 * the library's own codes and the tool's words all come from this table.
 */
#define VELK_RESULT_CODES(XX)                                                                        \
    XX(VELK_OK, 1, "done")                                                                           \
    XX(VELK_FAILED, -1, "the connection, or the PDO ring, failed")                                   \
    XX(VELK_NOT_CONNECTED, -2, "not connected; nothing was sent")                                    \
    XX(VELK_NO_RESPONSE, -3, "no answer, or an answer with another message id, in time")             \
    XX(VELK_SEND_FAILED, -4, "the request was not sent whole")                                       \
    XX(VELK_BUFFER_TOO_SMALL, -5, "the caller's buffer cannot hold the SDO entry")                   \
    XX(VELK_NO_PDO, -6, "no received PDO is waiting")                                                \
    XX(VELK_MUTEX_TIMEOUT, -7, "\"api_mutex\" was held for the whole time-out, or cannot be shared") \
    XX(VELK_SOCKET_LAYER, -100, "the socket layer did not start")                                    \
    XX(VELK_CONNECT_TIMEOUT, -101, "the TCP connection was not made within the time-out")

#define VELK_RESULT_ENUM_ROW(name, value, text) name = value,
enum { VELK_RESULT_CODES(VELK_RESULT_ENUM_ROW) };
#undef VELK_RESULT_ENUM_ROW

/* Records ------------------------------------------------------------- */

/* One PDO, as received, fetched and sent. */
typedef struct PdoRecord {
    int32_t cobId;  /* CAN identifier; 16 bits travel on the wire */
    int32_t remote; /* 1 remote request frame, 0 data frame */
    int32_t length; /* valid data bytes, 0..8 */
    uint8_t data[8];
} PdoRecord;
VELK_STATIC_ASSERT(PdoRecord_is_20_bytes, sizeof(PdoRecord) == 20);
VELK_STATIC_ASSERT(PdoRecord_data_at_12, offsetof(PdoRecord, data) == 12);

/* The content of a node's emergency (EMCY) object. Bytes 10..11 carry no value. */
typedef struct EmergencyInfo {
    uint32_t errorCode; /* the 16-bit emergency error code */
    uint8_t errorRegister;
    uint8_t manufacturerData[5];
} EmergencyInfo;
VELK_STATIC_ASSERT(EmergencyInfo_is_12_bytes, sizeof(EmergencyInfo) == 12);
VELK_STATIC_ASSERT(EmergencyInfo_register_at_4, offsetof(EmergencyInfo, errorRegister) == 4);
VELK_STATIC_ASSERT(EmergencyInfo_data_at_5, offsetof(EmergencyInfo, manufacturerData) == 5);

/*
 * The outcome of an SDO transfer as the bridge reported it. `status`:
 * VELK_SDO_SUCCESS (then `size` is the entry's size for a read, the bridge's
 * count for a write), VELK_SDO_ABORTED (`abortCode` is the CANopen SDO abort
 * code) or VELK_SDO_BRIDGE_FAILURE (`abortCode` is the bridge's code, e.g.
 * 0x05040000 when the node does not answer).
 */
typedef struct SdoResult {
    int32_t size;
    int32_t status;
    int32_t abortCode;
} SdoResult;
VELK_STATIC_ASSERT(SdoResult_is_12_bytes, sizeof(SdoResult) == 12);
VELK_STATIC_ASSERT(SdoResult_abortCode_at_8, offsetof(SdoResult, abortCode) == 8);

enum { VELK_SDO_SUCCESS = 1, VELK_SDO_BRIDGE_FAILURE = 3, VELK_SDO_ABORTED = 4 };

/* A MAC address in the byte order of the wire. */
typedef struct MacAddress {
    uint8_t bytes[6];
} MacAddress;
VELK_STATIC_ASSERT(MacAddress_is_6_bytes, sizeof(MacAddress) == 6);

/*
 * A bridge found by CAN_EnumerateBridges. `ipAddress` holds the octet
 * written first in dotted form at index 0: read as a little-endian 32-bit
 * integer it is what CAN_Connect takes.
 */
typedef struct BridgeAddress {
    uint8_t ipAddress[4];
    MacAddress macAddress;
} BridgeAddress;
VELK_STATIC_ASSERT(BridgeAddress_is_10_bytes, sizeof(BridgeAddress) == 10);
VELK_STATIC_ASSERT(BridgeAddress_mac_at_4, offsetof(BridgeAddress, macAddress) == 4);

/* The `kind` of an event. */
typedef enum EventKind {
    BridgeEvent = 1,    /* code 1..3 from the bridge; 3 also when the link is silent */
    EmergencyEvent = 2, /* emergency and node filled in */
    NodeEvent = 3,      /* node filled in */
    LinkLostEvent = 4   /* only in the queue of CAN_GetEvent: the bridge closed the link, or a receive failed */
} EventKind;

/*
 * One event as CAN_GetEvent hands it over: what the EventCallback is given,
 * and `dropped`, how many records the full queue dropped (oldest first) just
 * before this one. `node` is the node id, 0 where there is none.
 */
typedef struct EventRecord {
    int32_t kind; /* an EventKind */
    int32_t code; /* the bridge event's code (3 for silence), else 0 */
    EmergencyInfo emergency;
    int32_t node;
    int32_t dropped;
} EventRecord;
VELK_STATIC_ASSERT(EventRecord_is_28_bytes, sizeof(EventRecord) == 28);
VELK_STATIC_ASSERT(EventRecord_emergency_at_8, offsetof(EventRecord, emergency) == 8);
VELK_STATIC_ASSERT(EventRecord_node_at_20, offsetof(EventRecord, node) == 20);
VELK_STATIC_ASSERT(EventRecord_dropped_at_24, offsetof(EventRecord, dropped) == 24);

/* How many records the queue of CAN_GetEvent holds. */
enum { VELK_EVENT_QUEUE_CAPACITY = 256 };

/* Link states (CAN_GetLinkState). */
enum {
    VELK_LINK_CLOSED = 0, /* never connected, disconnected, or closed by a reset or a configuration change */
    VELK_LINK_OPEN = 1,
    VELK_LINK_SILENT = 2, /* connected, and nothing arrived for longer than the TCP time-out */
    VELK_LINK_LOST = 3 /* the bridge closed the connection or a receive failed; until CAN_Disconnect or CAN_Connect */
};

/*
 * Called on the library's receive thread, with no lock held, after each PDO
 * is stored and before anything that came after it is handed on: `count`
 * unread records (1..capacity), `overflow` 1 once a record was overwritten
 * before it was fetched. While a callback runs nothing is received: it must
 * not wait for a command's answer (which ends with VELK_NO_RESPONSE after the
 * time-out). It may call CAN_GetPDO, CAN_SetPDOBufferSize and
 * CAN_RegisterEvents. CAN_Disconnect called from it returns VELK_OK at once
 * and the link closes once the callback has returned, with nothing more
 * handed on; CAN_Connect called from it returns VELK_FAILED and changes
 * nothing.
 */
typedef void(VELK_CALL *PdoCallback)(int32_t count, int32_t overflow);

/* Called on the receive thread for every event; same rules as PdoCallback. */
typedef void(VELK_CALL *EventCallback)(int32_t kind, int32_t code, EmergencyInfo emergency, uint8_t node);

/* Link ----------------------------------------------------------------- */

/*
 * Connects to the bridge at `address` (IPv4; the octet written first in
 * dotted form is the least significant byte), port 23129, within the TCP
 * time-out. A link already open is closed first. Threads of the process that
 * connect and disconnect at once take turns; a command of another thread
 * that began on the old link ends with VELK_NOT_CONNECTED, VELK_SEND_FAILED
 * or VELK_NO_RESPONSE and never reaches the new one.
 * Returns VELK_OK, VELK_CONNECT_TIMEOUT when the bridge did not accept the
 * connection in time, or VELK_FAILED for every other failure (the socket
 * layer did not start, the bridge refused, or it was called from inside a
 * callback, where it changes nothing).
 */
VELK_API ApiResult VELK_CALL CAN_Connect(uint32_t address);

/*
 * Closes the link if one is open; a command still waiting for its answer
 * ends with VELK_NO_RESPONSE. Called from inside a callback it returns at
 * once and the link closes once the callback has returned. Always returns
 * VELK_OK.
 */
VELK_API ApiResult VELK_CALL CAN_Disconnect(void);

/*
 * Sets the TCP time-out in milliseconds (raised to 1000 if lower) that
 * bounds connecting, waiting for another command and waiting for an answer.
 * 10000 until set. Returns VELK_OK. An answer that comes after its command
 * gave up is passed over, never taken as a later command's; a command of the
 * same message id as such an answer opens a new connection to the bridge
 * first (registering the acknowledged receive PDOs again).
 */
VELK_API ApiResult VELK_CALL CAN_SetTCPTimeout(int32_t milliseconds);

/*
 * Lets what the bridge sends unasked (PDOs, emergencies, node events) gather
 * for up to `milliseconds` (0 to 50) after the receive thread has handed
 * something on, before it looks at the connection again: at a full bus's
 * rate the receive thread then wakes once per period rather than once per
 * frame, for a host that takes frames in batches (CAN_GetPDOs). Callbacks
 * and stored PDOs come up to that much later. Answers to commands are not
 * held back: a request sent meanwhile ends the wait. 0 until set (each
 * packet handed on as it arrives); kept across reconnects; works with or
 * without a link. Where the system offers no such wait (Windows) it is kept
 * and has no effect. Returns VELK_OK, or VELK_FAILED (nothing changes) for
 * a value out of range.
 */
VELK_API ApiResult VELK_CALL CAN_SetReceiveGathering(int32_t milliseconds);

/* Bridge --------------------------------------------------------------- */

/*
 * Reads the bridge's two firmware version bytes.
 * Returns VELK_OK, VELK_FAILED for a null pointer (nothing sent),
 * VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or
 * VELK_NO_RESPONSE (also for an answer too short to carry the outputs); the
 * outputs are untouched on failure.
 */
VELK_API ApiResult VELK_CALL CAN_GetFirmwareVersion(uint8_t *versionByte0, uint8_t *versionByte1);

/*
 * Reads the bridge's CAN configuration: a byte and a 16-bit value, handed on
 * as the bridge keeps them. Returns VELK_OK, VELK_FAILED for a null pointer
 * (nothing sent), VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or
 * VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_GetBridgeConfiguration(uint8_t *configByte, int32_t *configValue);

/*
 * Changes the CAN configuration (the low 16 bits of `configValue` are sent).
 * The bridge restarts: once it has answered the link is closed, as by
 * CAN_Disconnect, and VELK_OK returned; connect again to go on. On any
 * failure the link stays as it was. Runs without "api_mutex": do not call it
 * while another command of this process is under way. Returns VELK_OK,
 * VELK_NOT_CONNECTED, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_SetBridgeConfiguration(uint8_t configByte, int32_t configValue);

/*
 * Resets the bridge; closes the link once it has answered, as
 * CAN_SetBridgeConfiguration does, and runs without "api_mutex" as it does.
 * Returns VELK_OK, VELK_NOT_CONNECTED, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_ResetBridge(void);

/*
 * The bridge's last error: 0, 1 or 2, or 255 for any other code. Returns
 * VELK_OK, VELK_FAILED for a null pointer (nothing sent), VELK_NOT_CONNECTED,
 * VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_GetLastBridgeError(int32_t *error);

/*
 * The code of the bridge's last reset, 0..255. Returns VELK_OK, VELK_FAILED
 * for a null pointer (nothing sent), VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT,
 * VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_GetBridgeResetCode(int32_t *resetCode);

/* Nodes ---------------------------------------------------------------- */

/* Presence codes (CAN_EnumerateNodes, CAN_FindNode). */
enum { VELK_NODE_ABSENT = 0, VELK_NODE_PRESENT = 1, VELK_NODE_SILENT = 2 };

/* NMT command codes (CAN_SetNodeState). */
enum {
    VELK_NMT_START = 1,
    VELK_NMT_STOP = 2,
    VELK_NMT_PRE_OPERATIONAL = 3,
    VELK_NMT_RESET_NODE = 4,
    VELK_NMT_RESET_COMMUNICATION = 5
};

/* Node state codes (CAN_GetNodeState): name, value, and the word programs show for it. */
#define VELK_NODE_STATES(XX)                             \
    XX(VELK_STATE_UNKNOWN, 0, "unknown")                 \
    XX(VELK_STATE_STOPPED, 1, "stopped")                 \
    XX(VELK_STATE_OPERATIONAL, 2, "operational")         \
    XX(VELK_STATE_PRE_OPERATIONAL, 3, "pre-operational") \
    XX(VELK_STATE_BOOT_UP, 4, "boot-up")

#define VELK_NODE_STATE_ENUM_ROW(name, value, text) name = value,
enum { VELK_NODE_STATES(VELK_NODE_STATE_ENUM_ROW) };
#undef VELK_NODE_STATE_ENUM_ROW

/*
 * Fills all 128 bytes of `nodes`: nodes[0] = 0, nodes[n] the presence code of
 * node n. Returns VELK_OK, VELK_FAILED for a null array (nothing sent),
 * VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or
 * VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_EnumerateNodes(uint8_t *nodes);

/*
 * The presence code of one node (the low 8 bits of `node`). Returns VELK_OK,
 * VELK_FAILED for a null pointer (nothing sent), VELK_NOT_CONNECTED,
 * VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_FindNode(int32_t node, uint8_t *presence);

/*
 * Sends an NMT command (low 8 bits of `command`, VELK_NMT_...) to `node`
 * (0 addresses every node). After a start command it returns 100 ms after
 * the bridge answered, with "api_mutex" already released. Returns VELK_OK,
 * VELK_FAILED for an unknown command code (nothing sent), VELK_NOT_CONNECTED,
 * VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_SetNodeState(int32_t node, int32_t command);

/*
 * The last NMT state the bridge holds for `node`, as a VELK_STATE_ code.
 * Returns VELK_OK, VELK_FAILED for a null pointer (nothing sent),
 * VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or
 * VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_GetNodeState(int32_t node, uint8_t *state);

/* SDO ------------------------------------------------------------------ */

/*
 * Reads object (index, subindex) of `node` into `buffer` (`bufferSize`
 * bytes; a negative size counts as 0). `result` is set as soon as the
 * transfer starts. VELK_OK says every message was answered; whether the node
 * gave the entry is in result->status. Returns VELK_BUFFER_TOO_SMALL when the
 * entry (result->size) does not fit (nothing copied); VELK_NO_RESPONSE or
 * VELK_SEND_FAILED in the middle of a transfer keep the bytes received so
 * far in `buffer`. Also VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, and
 * VELK_FAILED for a null `result` or a null `buffer` with a size above 0.
 */
VELK_API ApiResult VELK_CALL CAN_SDORead(int32_t node, int32_t index, int32_t subindex, uint8_t *buffer,
                                         int32_t bufferSize, SdoResult *result);

/*
 * Writes `length` bytes of `data` to object (index, subindex) of `node`.
 * Every block is sent whatever the answers report; `result` holds the first
 * failure an answer reported (aborted or bridge failure, with its code), or,
 * when none did, the decoding of the last answer. A later answer of success
 * does not undo an earlier failure: a refused write never ends as written.
 * Returns VELK_OK
 * when every message was answered, VELK_FAILED for a negative `length` or a
 * null `result`/`data` (nothing sent), VELK_NOT_CONNECTED,
 * VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_SDOWrite(int32_t node, int32_t index, int32_t subindex, const uint8_t *data,
                                          int32_t length, SdoResult *result);

/* PDOs ----------------------------------------------------------------- */

/*
 * Sends a PDO data frame: `pdo.cobId` (low 16 bits), `pdo.length` (0..8)
 * bytes of `pdo.data`; `pdo.remote` is not read.
 * Returns VELK_OK once the bridge acknowledged it, VELK_FAILED for a length
 * outside 0..8 (nothing sent), VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT,
 * VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_TransmitPDO(PdoRecord pdo);

/*
 * Sends a remote request for `pdo.cobId` asking for `pdo.length` bytes (its
 * low 8 bits, unchecked). Returns VELK_OK once the bridge acknowledged it,
 * VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED or
 * VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_RequestPDO(PdoRecord pdo);

/*
 * Asks the bridge to forward PDOs with `pdo.cobId` (the other fields are not
 * read). Runs without "api_mutex": do not call it while another command of
 * this process is under way. Returns VELK_OK, VELK_NOT_CONNECTED,
 * VELK_SEND_FAILED or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_RegisterPDO(PdoRecord pdo);

/*
 * Empties the bridge's list of forwarded PDOs. Runs without "api_mutex", as
 * CAN_RegisterPDO does. Returns VELK_OK, VELK_NOT_CONNECTED, VELK_SEND_FAILED
 * or VELK_NO_RESPONSE.
 */
VELK_API ApiResult VELK_CALL CAN_UnregisterPDOs(void);

/*
 * Replaces the buffer of received PDOs with an empty one of `size` records
 * (1000 until set; kept across reconnects). Unread records are discarded.
 * Returns VELK_OK, VELK_NOT_CONNECTED, or VELK_FAILED when `size` is below 1,
 * no buffer exists, or the new one cannot be allocated (the old one then
 * stays as it was).
 */
VELK_API ApiResult VELK_CALL CAN_SetPDOBufferSize(int32_t size);

/*
 * Moves the oldest unread PDO into `pdo`; data bytes past its length are
 * left as they were. Returns VELK_OK, VELK_NO_PDO (nothing waiting; `pdo`
 * untouched), VELK_NOT_CONNECTED, or VELK_FAILED for a null `pdo`.
 */
VELK_API ApiResult VELK_CALL CAN_GetPDO(PdoRecord *pdo);

/*
 * Moves up to `capacity` of the oldest unread PDOs, in order, into
 * `records` and their number into `count`. When none is waiting it waits up
 * to `timeoutMs` milliseconds (0: not at all) for one to be stored, and
 * returns sooner, with none, once an event is queued (fetch it with
 * CAN_GetEvent), the link is lost or it is closed. The calling thread waits
 * holding none of the library's locks, and nothing of the host's runs on
 * the receive thread: a host that takes no callbacks drains the ring in
 * batches this way. Called from inside a callback it does not wait. Data
 * bytes past each record's length are left as they were. `overflow`, unless
 * null, is set to 1 when a record was overwritten before it was fetched
 * since the last fetch (as the PdoCallback's flag), else 0. A `count` that
 * is not null is set to 0 unless the result is VELK_OK. Returns VELK_OK
 * (`count` 1..capacity), VELK_NO_PDO (none came in time), VELK_NOT_CONNECTED
 * (also when the link closed during the wait), or VELK_FAILED for a null
 * `count`, a `capacity` below 1, a null `records` or a negative `timeoutMs`.
 */
VELK_API ApiResult VELK_CALL CAN_GetPDOs(PdoRecord *records, int32_t capacity, int32_t *count, int32_t *overflow,
                                         int32_t timeoutMs);

/*
 * Sets both callbacks; NULL empties a slot. They stay set across reconnects.
 * Returns VELK_OK or VELK_NOT_CONNECTED (nothing changes).
 */
VELK_API ApiResult VELK_CALL CAN_RegisterEvents(PdoCallback pdoCallback, EventCallback eventCallback);

/* Polling ------------------------------------------------------------- */

/*
 * The state of the link now, as a VELK_LINK_ code: open from the moment
 * CAN_Connect returns VELK_OK; silent from the moment the silence event is
 * raised until data arrives again; lost from the bridge's close (or a failed
 * receive) until CAN_Disconnect or CAN_Connect. Once lost, a command waiting
 * for an answer ends at once with VELK_NO_RESPONSE, and later ones fail at
 * once.
 * Never blocks and never waits for "api_mutex". Returns VELK_OK, or
 * VELK_FAILED for a null pointer.
 */
VELK_API ApiResult VELK_CALL CAN_GetLinkState(int32_t *state);

/*
 * Moves the oldest event of the queue into `event`, for hosts that cannot
 * take callbacks. Every event the EventCallback is given is queued too, in
 * the order of arrival, whether or not an EventCallback is registered, and
 * one LinkLostEvent when the link is lost. The queue holds
 * VELK_EVENT_QUEUE_CAPACITY records; a full one drops its oldest, and the
 * record after them counts them in `dropped`. CAN_Connect empties it. Works
 * with or without a link. Returns VELK_OK, VELK_NO_PDO when nothing is
 * waiting (`event` untouched), or VELK_FAILED for a null pointer.
 */
VELK_API ApiResult VELK_CALL CAN_GetEvent(EventRecord *event);

/*
 * The library's version: the package's major, minor and patch numbers.
 * Returns VELK_OK, or VELK_FAILED for a null pointer.
 */
VELK_API ApiResult VELK_CALL CAN_GetLibraryVersion(int32_t *major, int32_t *minor, int32_t *patch);

/* Discovery ------------------------------------------------------------ */

/*
 * Broadcasts a query on UDP port 20034 of the local networks and lists, for
 * 200 ms, every bridge that answers (in order of arrival; one that answers
 * twice is listed twice) in `bridges`, at most `capacity` of them. Needs no
 * link. Returns the number of records written (0 when none answered),
 * VELK_SOCKET_LAYER when the socket layer did not start, or VELK_FAILED
 * when `bridges` is null with a `capacity` above 0 or a listener thread
 * could not be started. Every datagram received is also copied to
 * 127.0.0.1 port 20035 with its source address appended. One discovery or
 * assignment at a time.
 */
VELK_API int32_t VELK_CALL CAN_EnumerateBridges(BridgeAddress *bridges, int32_t capacity);

/*
 * Gives the bridge with `macAddress` the IPv4 address `newAddress` (the
 * library's integer form), by UDP broadcast: waits up to 2000 ms per local
 * network for its answer to a query, then sends it its configuration with
 * the new address. Returns VELK_OK once that was sent, VELK_NO_RESPONSE when
 * the bridge did not answer, or VELK_FAILED when a listener thread could not
 * be started. Whether the bridge took the address is not checked.
 */
VELK_API ApiResult VELK_CALL CAN_SetIPAddress(uint32_t newAddress, MacAddress macAddress);

#ifdef __cplusplus
}
#endif

#endif /* VELKCANOPEN_H */
