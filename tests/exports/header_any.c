/* SPDX-License-Identifier: MIT */
/* The public header in every C standard from C89 on, with every warning:
 * a caller's switch over a call family's result type is checked by the
 * compiler, NVKEEP_OK and NVKEEP_ERROR included. */
#include "nvkeep.h"

int RawOutcome(uint32_t offset, uint32_t size, void *buffer) {
    switch ((enum NvKeepRawResult)NvKeep_Raw_Read(offset, size, buffer)) {
    case NVKEEP_OK:
        return 0;
    case NVKEEP_ERROR:
    case NVKEEP_RAW_NO_BUFFER:
    case NVKEEP_RAW_BAD_RANGE:
    case NVKEEP_RAW_NO_MEMORY:
    case NVKEEP_RAW_DAMAGED_BASE:
        return 1;
    }
    return 2;
}
