/* SPDX-License-Identifier: MIT */
/* A program of a phone maker's, built against an installed SDK: reads the
 * active pair and names the library version it was built with. */
#include <nvkeep.h>
#include <stdio.h>

#if !defined(NVKEEP_VERSION_MAJOR) || !defined(NVKEEP_VERSION_MINOR) || !defined(NVKEEP_VERSION_PATCH)
#error "nvkeep.h carries no version"
#endif

int main(void) {
    char pair[NVKEEP_ITEM_TEXT_MAX + 1];
    const char *name = 0;
    if (NvKeep_IndexToName(100, &name) != 0 || NvKeep_Read(100, pair, sizeof pair) < 0) return 1;
    printf("%s=%s (libnvkeep %d.%d.%d)\n", name, pair, NVKEEP_VERSION_MAJOR, NVKEEP_VERSION_MINOR, NVKEEP_VERSION_PATCH);
    return 0;
}
