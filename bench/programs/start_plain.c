/* SPDX-License-Identifier: MIT */
/* A program that starts and ends: the floor of the start benchmarks. Built
 * as is, and linked (without using it) to libcrypto, to price that library. */
int main(void) { return 0; }
