/*
 * Raw access to /dev/mtd0 straight through the MTD driver, without the
 * library, so the suite can set the flash up and look at it independently
 * of the code under test.
 *
 *   mtdtool info                 size, erase block and page size
 *   mtdtool unlock BLOCK         MEMUNLOCK of one block; prints its errno
 *   mtdtool bad BLOCK            MEMGETBADBLOCK of one block
 *   mtdtool load IMAGE           erases the whole device, writes IMAGE block by
 *                                block at its own offsets; bad blocks are left
 *                                as they are and their image bytes dropped
 *   mtdtool dump OFFSET LEN      LEN bytes from OFFSET to standard output
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char *const device = "/dev/mtd0";

static int fail(const char *what)
{
    fprintf(stderr, "mtdtool: %s: %s\n", what, strerror(errno));
    return 1;
}

static int open_device(struct mtd_info_user *info)
{
    int fd = open(device, O_RDWR);
    if (fd < 0 || ioctl(fd, MEMGETINFO, info) != 0) {
        fail(device);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

static int is_bad(int fd, uint32_t block, uint32_t erasesize)
{
    loff_t start = (loff_t)block * erasesize;
    return ioctl(fd, MEMGETBADBLOCK, &start);
}

static int all_erased(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0xff)
            return 0;
    return 1;
}

static int load(int fd, const struct mtd_info_user *info, const char *path)
{
    FILE *image = fopen(path, "rb");
    if (!image)
        return fail(path);
    unsigned char *block = malloc(info->erasesize);
    int status = block ? 0 : 1;
    uint32_t blocks = info->size / info->erasesize;
    for (uint32_t b = 0; status == 0 && b < blocks; b++) {
        size_t got = fread(block, 1, info->erasesize, image);
        memset(block + got, 0xff, info->erasesize - got);
        if (is_bad(fd, b, info->erasesize) != 0)
            continue;
        struct erase_info_user erase = {b * info->erasesize, info->erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0) {
            status = fail("erase");
            break;
        }
        // An erased block already reads 0xFF; writing it would only cost time.
        if (all_erased(block, info->erasesize))
            continue;
        if (pwrite(fd, block, info->erasesize, (off_t)b * info->erasesize) != (ssize_t)info->erasesize)
            status = fail("write");
    }
    free(block);
    fclose(image);
    return status;
}

static int dump(int fd, uint32_t offset, uint32_t length)
{
    unsigned char buf[4096];
    while (length > 0) {
        size_t n = length < sizeof buf ? length : sizeof buf;
        ssize_t got = pread(fd, buf, n, offset);
        if (got <= 0)
            return fail("read");
        fwrite(buf, 1, (size_t)got, stdout);
        offset += (uint32_t)got;
        length -= (uint32_t)got;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: mtdtool info|unlock B|bad B|load IMAGE|dump OFF LEN\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd = open_device(&info);
    if (fd < 0)
        return 1;
    const char *cmd = argv[1];
    int status = 0;
    if (strcmp(cmd, "info") == 0) {
        printf("size %u erasesize %u writesize %u\n", info.size, info.erasesize, info.writesize);
    } else if (strcmp(cmd, "unlock") == 0 && argc == 3) {
        uint32_t b = (uint32_t)strtoul(argv[2], NULL, 0);
        struct erase_info_user region = {b * info.erasesize, info.erasesize};
        int r = ioctl(fd, MEMUNLOCK, &region);
        printf("unlock %d errno %d\n", r, r == 0 ? 0 : errno);
    } else if (strcmp(cmd, "bad") == 0 && argc == 3) {
        int r = is_bad(fd, (uint32_t)strtoul(argv[2], NULL, 0), info.erasesize);
        printf("bad %d\n", r);
    } else if (strcmp(cmd, "load") == 0 && argc == 3) {
        status = load(fd, &info, argv[2]);
    } else if (strcmp(cmd, "dump") == 0 && argc == 4) {
        status = dump(fd, (uint32_t)strtoul(argv[2], NULL, 0), (uint32_t)strtoul(argv[3], NULL, 0));
    } else {
        fprintf(stderr, "mtdtool: bad command %s\n", cmd);
        status = 2;
    }
    close(fd);
    return status;
}
