/* SPDX-License-Identifier: MIT */
/* The public header must be valid C: compiled as C11 with every warning.
 * The named codes and types are part of the interface: their values stay. */
#include "nvkeep.h"

/* Each check here is settled at compile time, so a changed value stops the build with the quoted
   text and nothing has to run. */
_Static_assert(NVKEEP_OK == 0 && NVKEEP_ERROR == -1 && NVKEEP_UNCOMMITTED == 1, "general results");
/* NVKEEP_FACTORY_WRITE_FAILED and NVKEEP_SETTINGS_NO_MEMORY are both -2, so the number alone does
   not tell them apart, and one switch cannot have a case for each. */
_Static_assert(NVKEEP_FACTORY_WRITE_FAILED == -2 && NVKEEP_FACTORY_READ_FAILED == -3 &&
                   NVKEEP_FACTORY_NO_MEMORY == -4 && NVKEEP_SETTINGS_NO_MEMORY == -2,
               "commit results");
_Static_assert(NVKEEP_BUFFER_NOT_COMMITTED == -2, "binary value results");
_Static_assert(NVKEEP_RAW_NO_BUFFER == -2 && NVKEEP_RAW_BAD_RANGE == -3 && NVKEEP_RAW_NO_MEMORY == -4,
               "raw region results");
/* -2 is shared again: a bad record and a failed write have the same number, so a caller must know
   which call returned it. */
_Static_assert(NVKEEP_FLASH_BAD_RECORD == -2 && NVKEEP_FLASH_WRITE_FAILED == -2 && NVKEEP_FLASH_SEEK_FAILED == -3 &&
                   NVKEEP_FLASH_ERASE_FAILED == -4 && NVKEEP_FLASH_BAD_BLOCK == -5,
               "partition results");
_Static_assert(NVKEEP_METADATA_NO_MEMORY == -2 && NVKEEP_METADATA_BAD_LENGTH == -3 && NVKEEP_METADATA_NO_IMAGE == -4,
               "metadata results");
_Static_assert(NVKEEP_APP_DATA_UNREADABLE == -2 && NVKEEP_VERSION_NO_MEMORY == -2 && NVKEEP_VERSION_BAD_LENGTH == -3,
               "version results");
/* Every family's type holds 0 and -1 under names of its own. */
_Static_assert(NVKEEP_RESULT_OK == 0 && NVKEEP_RESULT_ERROR == -1 && NVKEEP_COMMIT_OK == 0 && NVKEEP_COMMIT_ERROR == -1 &&
                   NVKEEP_RAW_OK == 0 && NVKEEP_RAW_ERROR == -1 && NVKEEP_FLASH_READ_OK == 0 &&
                   NVKEEP_FLASH_READ_ERROR == -1 && NVKEEP_FLASH_WRITE_OK == 0 && NVKEEP_FLASH_WRITE_ERROR == -1 &&
                   NVKEEP_METADATA_OK == 0 && NVKEEP_METADATA_ERROR == -1 && NVKEEP_VERSION_OK == 0 &&
                   NVKEEP_VERSION_ERROR == -1,
               "success and failure in every family");
/* Only the ends of the runs 1 to 3 and 4 to 6 are pinned; 9 and 10 have no name in this check. */
_Static_assert(NVKEEP_IMAGE_SINGLE_1 == 1 && NVKEEP_IMAGE_SINGLE_3 == 3 && NVKEEP_IMAGE_SETTINGS_1 == 4 &&
                   NVKEEP_IMAGE_SETTINGS_3 == 6 && NVKEEP_IMAGE_PAIR_0 == 7 && NVKEEP_IMAGE_PAIR_1 == 8 &&
                   NVKEEP_IMAGE_ROOTFS_0 == 11 && NVKEEP_IMAGE_ROOTFS_1 == 12,
               "image numbers");
_Static_assert(NVKEEP_COMPONENT_SINGLE_IMAGE == 0 && NVKEEP_COMPONENT_ACTIVE_IMAGE == 1 &&
                   NVKEEP_COMPONENT_INACTIVE_IMAGE == 2 && NVKEEP_COMPONENT_ACTIVE_ROOTFS == 3 &&
                   NVKEEP_COMPONENT_INACTIVE_ROOTFS == 4 && NVKEEP_COMPONENT_APP_DATA == 5,
               "component types");
/* The two root file system values equal the component types 3 and 4 above; renumbering one set
   alone would break that match. */
_Static_assert(NVKEEP_ROOTFS_RUNNING == 3 && NVKEEP_ROOTFS_INACTIVE == 4 && NVKEEP_APP_NONE == 0 &&
                   NVKEEP_APP_SIP == 1 && NVKEEP_APP_H323 == 2,
               "application types");

_Static_assert(NVKEEP_EXT_VERSION == 1, "the extension's version");
/* The degraded result is positive: a test for r < 0 lets it pass, while r != 0 counts it as a
   failure. */
_Static_assert(NVKEEP_REPAIR_OK == 0 && NVKEEP_REPAIR_ERROR == -1 && NVKEEP_REPAIR_DEGRADED == 1 &&
                   NVKEEP_BLOCK0_WHOLE == 0 && NVKEEP_BLOCK0_WRITTEN_BACK == 1 && NVKEEP_BLOCK0_CUT == -1,
               "repair results");
_Static_assert(NVKEEP_WAIT_CHANGED == 0 && NVKEEP_WAIT_ERROR == -1 && NVKEEP_WAIT_TIMED_OUT == 1 &&
                   NVKEEP_NO_GENERATION == 0xFFFFFFFFu,
               "change wait results");

int main(void) {
    /* None of the three is called; the initialisers make the compiler check that each fits int
       (*)(void). */
    int (*calls[])(void) = {NvKeep_StartUpdate, NvKeep_Cancel, NvKeep_Commit};
    /* Three entries give 3 - 3 = 0, the exit status for success; a fourth entry needs the 3 raised
       too, or the program exits with 1. */
    return (int)(sizeof calls / sizeof calls[0]) - 3;
}
