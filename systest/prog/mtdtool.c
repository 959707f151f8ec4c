/* SPDX-License-Identifier: MIT */
/*
 * Raw access to /dev/mtd0 straight through the MTD driver, without the
 * library, so the suite can set the flash up and look at it independently
 * of the code under test.
 *
 *   mtdtool info                 size, erase block and page size
 *   mtdtool unlock BLOCK         MEMUNLOCK of one block; prints its errno
 *   mtdtool bad BLOCK            MEMGETBADBLOCK of one block
 *   mtdtool markbad BLOCK        MEMSETBADBLOCK of one block, as the driver
 *                                marks a worn block; prints its errno
 *   mtdtool load IMAGE           erases the whole device and writes IMAGE;
 *                                bad blocks are neither erased nor written
 *   mtdtool dump OFFSET LEN      LEN bytes from OFFSET to standard output
 *   mtdtool poke OFFSET HEX      changes bytes within one good block: reads
 *                                the block, erases it and writes it back
 *   mtdtool eccstats             ECCGETSTATS: corrected, failed, bad blocks
 *   mtdtool erase START LEN      MEMERASE of that region; prints its errno
 *   mtdtool write OFFSET LEN     writes LEN bytes 0x5a at OFFSET; prints the
 *                                count written (or -1) and the errno
 *   mtdtool read OFFSET LEN FILE one read of LEN bytes into FILE; prints the
 *                                count read (or -1) and how the ECC
 *                                statistics changed during it
 *   mtdtool clearbits OFFSET BIT...  clears bits of the page at OFFSET (bit
 *                                numbers within the page) by a raw program
 *                                (MEMWRITE), which leaves the page's ECC as
 *                                it was: the page then fails its ECC check
 *                                as a page torn by a power cut does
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

/* A descriptor declared `int fd cleanup_close = ...` is closed when it leaves
 * scope, on every path; -1 holds nothing. */
static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
}
#define cleanup_close __attribute__((cleanup(close_fd)))

/* Hands the descriptor on: the variable's cleanup no longer closes it. */
static int take_fd(int *fd)
{
    int taken = *fd;
    *fd = -1;
    return taken;
}

static int fail(const char *what)
{
    fprintf(stderr, "mtdtool: %s: %s\n", what, strerror(errno));
    return 1;
}

static int open_device(struct mtd_info_user *info)
{
    int fd cleanup_close = open(device, O_RDWR);
    if (fd < 0 || ioctl(fd, MEMGETINFO, info) != 0) {
        fail(device);
        return -1;
    }
    return take_fd(&fd);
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

static uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int write_block(int fd, const struct mtd_info_user *info, uint32_t b, const unsigned char *data)
{
    // An erased block already reads 0xFF; writing it would only cost time.
    if (all_erased(data, info->erasesize))
        return 0;
    if (pwrite(fd, data, info->erasesize, (off_t)b * info->erasesize) != (ssize_t)info->erasesize)
        return fail("write");
    return 0;
}

/*
 * Every block of the image goes to its own offset, except in the image pair
 * (partitions 7 and 8, as the image's own table gives them): a programmer
 * writes those as one stream over the good blocks, as the phone does.
 */
static int load(int fd, const struct mtd_info_user *info, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return fail(path);
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    rewind(f);
    uint32_t es = info->erasesize, blocks = info->size / es;
    if (length <= 0 || (uint32_t)length % es || (uint32_t)length > info->size) {
        fclose(f);
        fprintf(stderr, "mtdtool: %s is not a whole number of blocks within the device\n", path);
        return 1;
    }
    unsigned char *image = malloc((size_t)length);
    if (!image || fread(image, 1, (size_t)length, f) != (size_t)length) {
        free(image);
        fclose(f);
        return fail(path);
    }
    fclose(f);
    uint32_t image_blocks = (uint32_t)length / es;

    int status = 0;
    for (uint32_t b = 0; status == 0 && b < blocks; b++) {
        struct erase_info_user erase = {b * es, es};
        if (is_bad(fd, b, es) == 0 && ioctl(fd, MEMERASE, &erase) != 0)
            status = fail("erase");
    }
    uint32_t pair_start[2] = {le32(image + 56) / es, le32(image + 64) / es};
    uint32_t pair_end[2] = {le32(image + 64) / es, le32(image + 72) / es};
    for (uint32_t b = 0; status == 0 && b < image_blocks; b++) {
        int in_pair = (b >= pair_start[0] && b < pair_end[0]) || (b >= pair_start[1] && b < pair_end[1]);
        if (!in_pair && is_bad(fd, b, es) == 0)
            status = write_block(fd, info, b, image + (size_t)b * es);
    }
    for (int p = 0; status == 0 && p < 2; p++) {
        uint32_t to = pair_start[p];
        for (uint32_t from = pair_start[p]; status == 0 && from < pair_end[p] && from < image_blocks; from++) {
            while (to < pair_end[p] && is_bad(fd, to, es) != 0)
                to++;
            const unsigned char *data = image + (size_t)from * es;
            if (to < pair_end[p])
                status = write_block(fd, info, to++, data);
            else if (!all_erased(data, es)) {
                fprintf(stderr, "mtdtool: partition %d does not fit around its bad blocks\n", 7 + p);
                status = 1;
            }
        }
    }
    free(image);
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

static int poke(int fd, const struct mtd_info_user *info, uint32_t offset, const char *hex)
{
    uint32_t es = info->erasesize, start = offset / es * es;
    size_t n = strlen(hex) / 2;
    if (strlen(hex) % 2 || offset - start + n > es) {
        fprintf(stderr, "mtdtool: poke must stay within one block\n");
        return 1;
    }
    unsigned char *block = malloc(es);
    if (!block)
        return 1;
    int status = 0;
    struct erase_info_user erase = {start, es};
    if (pread(fd, block, es, start) != (ssize_t)es)
        status = fail("read");
    for (size_t i = 0; status == 0 && i < n; i++) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        block[offset - start + i] = (unsigned char)v;
    }
    if (status == 0 && ioctl(fd, MEMERASE, &erase) != 0)
        status = fail("erase");
    if (status == 0 && pwrite(fd, block, es, start) != (ssize_t)es)
        status = fail("write");
    free(block);
    return status;
}

static int ecc_stats(int fd, struct mtd_ecc_stats *stats)
{
    if (ioctl(fd, ECCGETSTATS, stats) != 0)
        return fail("ECCGETSTATS");
    return 0;
}

static int read_counted(int fd, uint32_t offset, uint32_t length, const char *path)
{
    struct mtd_ecc_stats before, after;
    unsigned char *buf = malloc(length ? length : 1);
    if (!buf || ecc_stats(fd, &before) != 0) {
        free(buf);
        return 1;
    }
    ssize_t got = pread(fd, buf, length, offset);
    int error = got < 0 ? errno : 0;
    int status = ecc_stats(fd, &after);
    FILE *f = status == 0 && got > 0 ? fopen(path, "wb") : NULL;
    if (status == 0 && got > 0 && !f) {
        status = fail(path);
        free(buf);
        return status;
    }
    if (f) {
        fwrite(buf, 1, (size_t)got, f);
        fclose(f);
    }
    free(buf);
    if (status == 0)
        printf("read %zd errno %d corrected +%u failed +%u\n", got, error, after.corrected - before.corrected,
               after.failed - before.failed);
    return status;
}

static int clear_bits(int fd, const struct mtd_info_user *info, uint32_t offset, int nbits, char **bits)
{
    uint32_t ws = info->writesize;
    if (offset % ws) {
        fprintf(stderr, "mtdtool: clearbits needs the start of a page\n");
        return 1;
    }
    unsigned char *page = malloc(ws);
    if (!page)
        return 1;
    int status = 0;
    if (pread(fd, page, ws, offset) != (ssize_t)ws)
        status = fail("read");
    for (int i = 0; status == 0 && i < nbits; i++) {
        unsigned long bit = strtoul(bits[i], NULL, 0);
        if (bit >= (unsigned long)ws * 8) {
            fprintf(stderr, "mtdtool: bit %lu is beyond the page\n", bit);
            status = 1;
        } else {
            page[bit / 8] &= (unsigned char)~(1u << (bit % 8));
        }
    }
    /* A raw program: the data goes in without a new ECC, and a spare area of
       0xFF programs nothing, so the stored ECC stays that of the old data.
       (nandsim takes raw programs only with their spare area.) */
    unsigned char *spare = malloc(info->oobsize ? info->oobsize : 1);
    if (!spare)
        status = 1;
    else
        memset(spare, 0xff, info->oobsize);
    struct mtd_write_req req = {0};
    req.start = offset;
    req.len = ws;
    req.ooblen = info->oobsize;
    req.usr_data = (uintptr_t)page;
    req.usr_oob = (uintptr_t)spare;
    req.mode = MTD_OPS_RAW;
    if (status == 0 && ioctl(fd, MEMWRITE, &req) != 0)
        status = fail("raw write");
    free(spare);
    free(page);
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: mtdtool info|unlock B|bad B|markbad B|load IMAGE|dump OFF LEN|poke OFF HEX|eccstats|erase START LEN|"
                        "write OFF LEN|read OFF LEN FILE|clearbits OFF BIT...\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd cleanup_close = open_device(&info);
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
    } else if (strcmp(cmd, "markbad") == 0 && argc == 3) {
        loff_t start = (loff_t)strtoul(argv[2], NULL, 0) * info.erasesize;
        int r = ioctl(fd, MEMSETBADBLOCK, &start);
        printf("markbad %d errno %d\n", r, r == 0 ? 0 : errno);
    } else if (strcmp(cmd, "load") == 0 && argc == 3) {
        status = load(fd, &info, argv[2]);
    } else if (strcmp(cmd, "dump") == 0 && argc == 4) {
        status = dump(fd, (uint32_t)strtoul(argv[2], NULL, 0), (uint32_t)strtoul(argv[3], NULL, 0));
    } else if (strcmp(cmd, "poke") == 0 && argc == 4) {
        status = poke(fd, &info, (uint32_t)strtoul(argv[2], NULL, 0), argv[3]);
    } else if (strcmp(cmd, "eccstats") == 0) {
        struct mtd_ecc_stats stats;
        status = ecc_stats(fd, &stats);
        if (status == 0)
            printf("corrected %u failed %u badblocks %u\n", stats.corrected, stats.failed, stats.badblocks);
    } else if (strcmp(cmd, "erase") == 0 && argc == 4) {
        struct erase_info_user region = {(uint32_t)strtoul(argv[2], NULL, 0), (uint32_t)strtoul(argv[3], NULL, 0)};
        int r = ioctl(fd, MEMERASE, &region);
        printf("erase %d errno %d\n", r, r == 0 ? 0 : errno);
    } else if (strcmp(cmd, "write") == 0 && argc == 4) {
        uint32_t length = (uint32_t)strtoul(argv[3], NULL, 0);
        unsigned char *data = malloc(length ? length : 1);
        if (!data)
            return 1;
        memset(data, 0x5a, length);
        ssize_t r = pwrite(fd, data, length, (off_t)strtoul(argv[2], NULL, 0));
        printf("write %zd errno %d\n", r, r < 0 ? errno : 0);
        free(data);
    } else if (strcmp(cmd, "read") == 0 && argc == 5) {
        status = read_counted(fd, (uint32_t)strtoul(argv[2], NULL, 0), (uint32_t)strtoul(argv[3], NULL, 0), argv[4]);
    } else if (strcmp(cmd, "clearbits") == 0 && argc >= 4) {
        status = clear_bits(fd, &info, (uint32_t)strtoul(argv[2], NULL, 0), argc - 3, argv + 3);
    } else {
        fprintf(stderr, "mtdtool: bad command %s\n", cmd);
        status = 2;
    }
    return status;
}
