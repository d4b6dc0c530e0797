// SPDX-License-Identifier: MIT
#include "api/process.h"

namespace velk {
namespace {

// Opened when the library is loaded into a process, closed when it is
// unloaded: every process with the library shares it.
platform::NamedMutex apiMutex("api_mutex");

}  // namespace

services::Session &processSession() {
    // Never destroyed: a host that exits without disconnecting must not have
    // the receive thread joined from inside the runtime's exit handlers.
    static services::Session *session = new services::Session(apiMutex);
    return *session;
}

}  // namespace velk
