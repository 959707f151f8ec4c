/*
 * nvstep: runs libnvkeep calls named on the command line, one per argument,
 * in a fresh process, and prints one result line per call on standard
 * output, in the same stream as the library's own messages:
 *
 *     = COMMAND -> RESULT [DATA]
 *
 * Texts are printed in double quotes with C-style escapes, bytes as
 * lower-case hex. The command words follow the project's probe language
 * (a subset of it, plus "hammer" for the shared-region test).
 *
 *   read I [SIZE]          write I TEXT         writecommit I TEXT   commit
 *   clear-nvdata
 *   name I                 index NAME           wbuf BASE HEX        rbuf BASE LEN
 *   rawread OFF SIZE [FILE]   rawwrite OFF HEX   rawwrite-fill OFF SIZE BYTE
 *   pread P LEN [FILE]     pwrite P LEN FILE    pload  pinit  pshow  ptable
 *   meta IMG SIZE          version T SIZE       version-raw T SIZE
 *   swap-set  swap-get     apptype T ARG        sleep MS   echo TEXT
 *   hammer I N TAG         N times: write I "TAG-k", read it back; prints
 *                          how many reads did not return the text written
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nvkeep.h"

enum { kBlock = 131072 };

static void print_text(const char *s, size_t n)
{
    putchar('"');
    for (size_t i = 0; i < n && s[i]; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\\' || c == '"')
            printf("\\%c", c);
        else if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\r')
            fputs("\\r", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (c < 0x20 || c > 0x7e)
            printf("\\x%02x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void print_hex(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        printf("%02x", p[i]);
}

static uint32_t num(const char *s)
{
    return (uint32_t)strtoul(s, NULL, 0);
}

/* Hex text to bytes; returns the count, or -1. */
static long parse_hex(const char *hex, unsigned char *out, size_t room)
{
    size_t n = strlen(hex);
    if (n % 2 || n / 2 > room)
        return -1;
    for (size_t i = 0; i < n / 2; i++) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1)
            return -1;
        out[i] = (unsigned char)v;
    }
    return (long)(n / 2);
}

static unsigned char *alloc_filled(size_t n, int byte)
{
    unsigned char *p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "nvstep: out of memory\n");
        exit(3);
    }
    memset(p, byte, n ? n : 1);
    return p;
}

static int save_file(const char *path, const void *data, size_t n)
{
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(data, 1, n, f) != n) {
        fprintf(stderr, "nvstep: cannot write %s: %s\n", path, strerror(errno));
        exit(3);
    }
    return fclose(f);
}

/* Reads FILE into a buffer of at least `room` bytes prefilled with 0xff. */
static unsigned char *load_file(const char *path, size_t room)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "nvstep: cannot read %s: %s\n", path, strerror(errno));
        exit(3);
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    size_t total = (size_t)size > room ? (size_t)size : room;
    unsigned char *p = alloc_filled(total, 0xff);
    if (fread(p, 1, (size_t)size, f) != (size_t)size)
        exit(3);
    fclose(f);
    return p;
}

static int hammer(uint32_t index, uint32_t count, const char *tag)
{
    int mismatches = 0;
    for (uint32_t k = 1; k <= count; k++) {
        char text[28], back[28];
        snprintf(text, sizeof text, "%.16s-%" PRIu32, tag, k);
        if (NvKeep_Write(index, text) != 0 || NvKeep_Read(index, back, sizeof back) < 0 ||
            strcmp(text, back) != 0)
            mismatches++;
    }
    return mismatches;
}

/* Runs one command; fills the words of `cmd` in place. */
static void run(char *line)
{
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", line);
    char *words[6] = {0};
    int n = 0;
    for (char *p = line; p && n < 6;) {
        words[n++] = p;
        p = strchr(p, ' ');
        if (p)
            *p++ = '\0';
    }
    /* The last text argument takes the rest of the line, blanks included. */
    const char *rest2 = n > 2 ? copy + (words[2] - line) : "";
    const char *rest1 = n > 1 ? copy + (words[1] - line) : "";
    const char *c = words[0];
    int r = 0;
    unsigned char *buf = NULL;
    char text[4096];
    size_t size = 0;
    enum { kNone, kText, kHex, kNumber } kind = kNone;
    long number = 0;

    if (!strcmp(c, "read") && n >= 2) {
        size = n > 2 ? num(words[2]) : 28;
        memset(text, '#', sizeof text);
        r = NvKeep_Read(num(words[1]), text, (uint32_t)size);
        kind = size ? kText : kNone;
    } else if (!strcmp(c, "write") && n >= 2) {
        r = NvKeep_Write(num(words[1]), rest2);
    } else if (!strcmp(c, "writecommit") && n >= 2) {
        r = NvKeep_WriteCommit(num(words[1]), rest2);
    } else if (!strcmp(c, "commit")) {
        r = NvKeep_Commit();
    } else if (!strcmp(c, "clear-nvdata")) {
        r = NvKeep_Clear_Nvdata();
    } else if (!strcmp(c, "name") && n == 2) {
        const char *name = NULL;
        r = NvKeep_IndexToName(num(words[1]), &name);
        if (r == 0 && name) {
            snprintf(text, sizeof text, "%s", name);
            kind = kText, size = sizeof text;
        }
    } else if (!strcmp(c, "index") && n >= 2) {
        uint32_t index = 0;
        r = NvKeep_NameToIndex(rest1, &index);
        if (r == 0)
            kind = kNumber, number = index;
    } else if (!strcmp(c, "wbuf") && n == 3) {
        unsigned char bytes[2048];
        long len = parse_hex(words[2], bytes, sizeof bytes);
        r = len < 0 ? -99 : NvKeep_Write_Buffer(bytes, (uint32_t)len, num(words[1]));
    } else if (!strcmp(c, "rbuf") && n == 3) {
        size = num(words[2]);
        buf = alloc_filled(size, 0xee);
        r = NvKeep_Read_Buffer(buf, (uint32_t)size, num(words[1]));
        kind = kHex;
    } else if (!strcmp(c, "rawread") && (n == 3 || n == 4)) {
        size = num(words[2]);
        buf = alloc_filled(size, 0xee);
        r = NvKeep_Raw_Read(num(words[1]), (uint32_t)size, buf);
        if (n == 4)
            save_file(words[3], buf, size);
        else
            kind = kHex;
    } else if (!strcmp(c, "rawwrite") && n == 3) {
        unsigned char bytes[2048];
        long len = parse_hex(words[2], bytes, sizeof bytes);
        r = len < 0 ? -99 : NvKeep_Raw_Write_Commit(num(words[1]), (uint32_t)len, bytes);
    } else if (!strcmp(c, "rawwrite-fill") && n == 4) {
        size = num(words[2]);
        buf = alloc_filled(size, (int)num(words[3]));
        r = NvKeep_Raw_Write_Commit(num(words[1]), (uint32_t)size, buf);
        size = 0;
    } else if (!strcmp(c, "pread") && (n == 3 || n == 4)) {
        size = num(words[2]);
        buf = alloc_filled(size > kBlock ? size : kBlock, 0xee);
        r = Flash_Partition_Read(num(words[1]), buf, (uint32_t)size);
        if (n == 4)
            save_file(words[3], buf, size);
    } else if (!strcmp(c, "pwrite") && n == 4) {
        size = num(words[2]);
        size_t room = (size + kBlock - 1) / kBlock * kBlock;
        buf = load_file(words[3], room ? room : kBlock);
        r = Flash_Partition_Write(num(words[1]), buf, (uint32_t)size);
    } else if (!strcmp(c, "pload")) {
        r = kelmo_read_partition();
    } else if (!strcmp(c, "pinit")) {
        r = kelmo_init_partition();
    } else if (!strcmp(c, "pshow")) {
        r = kelmo_show_partition();
    } else if (!strcmp(c, "ptable")) {
        PartitionEntry table[NVKEEP_PARTITION_COUNT];
        memset(table, 0xee, sizeof table);
        r = kelmo_get_partition_table(table);
        fflush(stdout);
        printf("= %s -> %d ", copy, r);
        for (int i = 0; i < NVKEEP_PARTITION_COUNT; i++)
            printf("%s%" PRIx32 ":%" PRIx32, i ? "," : "", table[i].offset, table[i].size);
        printf("\n");
        fflush(stdout);
        return;
    } else if (!strcmp(c, "meta") && n == 3) {
        size = num(words[2]);
        buf = alloc_filled(size, 0xee);
        r = Flash_MetaData_Read((int)strtol(words[1], NULL, 0), buf, (uint32_t)size);
        kind = kHex;
    } else if ((!strcmp(c, "version") || !strcmp(c, "version-raw")) && n == 3) {
        size = num(words[2]);
        memset(text, '#', sizeof text);
        int type = (int)strtol(words[1], NULL, 0);
        r = !strcmp(c, "version") ? Flash_GetSoftwareVersion(type, text, (uint32_t)size)
                                  : Flash_GetSoftwareVersionRaw(type, text, (uint32_t)size);
        kind = size ? kText : kNone;
    } else if (!strcmp(c, "swap-set")) {
        r = Flash_Set_Swapping_Flag();
    } else if (!strcmp(c, "swap-get")) {
        r = Flash_Get_Swapping_Flag();
    } else if (!strcmp(c, "apptype") && n == 3) {
        r = Flash_GetApplicationType((int)strtol(words[1], NULL, 0), (int)strtol(words[2], NULL, 0));
    } else if (!strcmp(c, "sleep") && n == 2) {
        struct timespec t = {num(words[1]) / 1000, (long)(num(words[1]) % 1000) * 1000000L};
        nanosleep(&t, NULL);
    } else if (!strcmp(c, "echo")) {
    } else if (!strcmp(c, "hammer") && n == 4) {
        r = hammer(num(words[1]), num(words[2]), words[3]);
    } else {
        fprintf(stderr, "nvstep: unknown command: %s\n", copy);
        exit(2);
    }

    fflush(stdout);
    printf("= %s -> %d", copy, r);
    if (kind == kText) {
        putchar(' ');
        print_text(text, size);
    } else if (kind == kHex) {
        putchar(' ');
        print_hex(buf, size);
    } else if (kind == kNumber) {
        printf(" %ld", number);
    }
    putchar('\n');
    fflush(stdout);
    free(buf);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        run(argv[i]);
    return 0;
}
