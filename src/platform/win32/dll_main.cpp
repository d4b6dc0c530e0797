// SPDX-License-Identifier: MIT
// Only in VelkCANopen.dll: the library as a host loads and unloads it.
#include <windows.h>

// The DLL stays loaded from its first load until the host exits, whatever
// the host frees. A host that unloads it with a link open (LabVIEW does
// when the VIs that use it close) would pull the code from under the
// receive thread. And every load of the DLL costs the process a
// thread-local storage index that the compiler's statically linked
// threading runtime never gives back: a host that loaded and freed it a
// thousand times would run out of them and abort. Loaded again, it is the
// same library, with its link and settings as they were.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(instance), &pinned);
    }
    return TRUE;
}
