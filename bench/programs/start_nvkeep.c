/* SPDX-License-Identifier: MIT */
/* A program that links the library and reads one item: start, attach (or
 * create and load the region) and the first read. Built as is, and linked
 * also to libcrypto, as the library was when it linked it. */
#include "nvkeep.h"

int main(void) {
    char value[28];
    return NvKeep_Read(100, value, sizeof value) < 0;
}
