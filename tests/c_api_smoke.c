/* Compiled as C: the public header must stay plain C. Calls every export
 * on a process that has no bridge. */
#include <stdio.h>

#include "velkcanopen.h"

static int failures = 0;

static void expect(const char *what, ApiResult got, ApiResult want) {
    if (got != want) {
        fprintf(stderr, "%s: got %d, want %d\n", what, (int)got, (int)want);
        ++failures;
    }
}

int main(void) {
    uint8_t v0 = 0xEE, v1 = 0xEE;
    expect("CAN_SetTCPTimeout", CAN_SetTCPTimeout(1000), VELK_OK);
    expect("CAN_Disconnect", CAN_Disconnect(), VELK_OK);
    expect("CAN_GetFirmwareVersion", CAN_GetFirmwareVersion(&v0, &v1), VELK_NOT_CONNECTED);
    if (v0 != 0xEE || v1 != 0xEE) {
        fprintf(stderr, "outputs written on failure\n");
        ++failures;
    }
    /* 127.254.254.254: nobody listens there. */
    expect("CAN_Connect", CAN_Connect(0xFEFEFE7Fu), VELK_FAILED);
    expect("CAN_Disconnect", CAN_Disconnect(), VELK_OK);
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
