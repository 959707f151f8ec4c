// SPDX-License-Identifier: MIT
// NvKeep_SetMessageHandler, apart from the logging helpers: a program that
// links some of the library's code in process (and with it log.cpp) still
// reaches the shared library's handler through this call.
#include "log.h"
#include "nvkeep.h"

extern "C" int NvKeep_SetMessageHandler(NvKeepMessageHandler handler, void *context) {
    nvkeep::SetMessageHandler(handler, context);
    return NVKEEP_OK;
}
