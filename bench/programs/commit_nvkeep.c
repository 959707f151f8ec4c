/* SPDX-License-Identifier: MIT */
/* A program that commits one settings value, as fw_setenv does for the boot
 * environment: start, attach, write and commit item 140. Usage: PROGRAM VALUE */
#include "nvkeep.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    return NvKeep_WriteCommit(140, argv[1]) != 0;
}
