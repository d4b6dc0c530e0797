// SPDX-License-Identifier: MIT
#include <velkcanopen.h>

// Exits 0 when both calls return VELK_OK; a failed first call skips CAN_Disconnect.
int main(void) { return CAN_SetTCPTimeout(2000) == VELK_OK && CAN_Disconnect() == VELK_OK ? 0 : 1; }
