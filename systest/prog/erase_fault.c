/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into one program of a case (LD_PRELOAD): its MEMERASE of the
 * erase block that starts at the byte offset NVKEEP_ERASE_FAULT_AT fails
 * with EIO, as the erase of a worn-out block does on the real driver; every
 * other request goes to the driver. A case uses it to leave what a failed
 * erase leaves (the block 0 journal, above all) without wearing out the
 * VM's flash for the cases after it.
 */
#include <dlfcn.h>
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const char *at = getenv("NVKEEP_ERASE_FAULT_AT");
    if (request == MEMERASE && at != NULL && argument != NULL &&
        ((const struct erase_info_user *)argument)->start == strtoul(at, NULL, 0)) {
        errno = EIO;
        return -1;
    }
    return real(fd, request, argument);
}
