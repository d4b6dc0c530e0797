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

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every export. */
typedef int32_t ApiResult;

enum {
    VELK_OK = 1,
    VELK_FAILED = -1,            /* the connection, or the PDO ring */
    VELK_NOT_CONNECTED = -2,     /* nothing was sent */
    VELK_NO_RESPONSE = -3,       /* no answer, or an answer with another message id, in time */
    VELK_SEND_FAILED = -4,       /* the request was not sent whole */
    VELK_BUFFER_TOO_SMALL = -5,  /* the caller's buffer cannot hold the SDO entry */
    VELK_NO_PDO = -6,            /* no received PDO is waiting */
    VELK_MUTEX_TIMEOUT = -7,     /* another command held "api_mutex" for the whole time-out */
    VELK_SOCKET_LAYER = -100,    /* the socket layer did not start */
    VELK_CONNECT_TIMEOUT = -101  /* the TCP connection was not made within the time-out */
};

/* Link ----------------------------------------------------------------- */

/*
 * Connects to the bridge at `address` (IPv4; the octet written first in
 * dotted form is the least significant byte), port 23129, within the TCP
 * time-out. A link already open is closed first.
 * Returns VELK_OK, VELK_CONNECT_TIMEOUT when the bridge did not accept the
 * connection in time, or VELK_FAILED for every other failure.
 */
VELK_API ApiResult VELK_CALL CAN_Connect(uint32_t address);

/* Closes the link if one is open. Always returns VELK_OK. */
VELK_API ApiResult VELK_CALL CAN_Disconnect(void);

/*
 * Sets the TCP time-out in milliseconds (raised to 1000 if lower) that
 * bounds connecting, waiting for another command and waiting for an answer.
 * 10000 until set. Returns VELK_OK.
 */
VELK_API ApiResult VELK_CALL CAN_SetTCPTimeout(int32_t milliseconds);

/* Bridge --------------------------------------------------------------- */

/*
 * Reads the bridge's two firmware version bytes.
 * Returns VELK_OK, VELK_NOT_CONNECTED, VELK_MUTEX_TIMEOUT, VELK_SEND_FAILED
 * or VELK_NO_RESPONSE; the outputs are untouched on failure.
 */
VELK_API ApiResult VELK_CALL CAN_GetFirmwareVersion(uint8_t *versionByte0, uint8_t *versionByte1);

#ifdef __cplusplus
}
#endif

#endif /* VELKCANOPEN_H */
