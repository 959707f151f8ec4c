// SPDX-License-Identifier: MIT
// nvsim-flashd: serves a NAND flash image as one regular file over FUSE,
// mounted over a placeholder file such as /dev/mtd0. Reads, writes and the
// MTD requests MEMGETINFO, MEMGETBADBLOCK, MEMUNLOCK, MEMERASE and
// ECCGETSTATS behave as the Linux NAND driver's, with faults and power loss from the control file.
//
//   nvsim-flashd --image HOSTFILE --control HOSTFILE --log HOSTFILE
//                [--timing PROFILE] --ready-fd N MOUNTPOINT
//
// With --timing, every read, program and erase takes as long as the NAND
// chip of the profile (nand_timing.h) takes: the reply waits for it.
//
// The mounted file takes its permission bits and owner from the placeholder.
// One byte is written to the ready descriptor once the mount is live; on a
// failure the descriptor is closed without it and the program exits 1.
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <sys/ioctl.h>
#include <fuse_lowlevel.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash_control.h"
#include "nand.h"
#include "nand_timing.h"
#include "owners.h"

namespace nvsim {
namespace {

struct Server {
    Nand nand;
    int logFd = -1;
    struct stat placeholder {};
    std::vector<uint8_t> readBuffer;
    bool timed = false;
    NandTiming timing;
};

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Holds the reply until the chip would have finished: chipNs after the
// request began, the server's own work included.
void WaitForChip(const timespec &began, uint64_t chipNs) {
    timespec until = began;
    until.tv_sec += static_cast<time_t>(chipNs / 1000000000u);
    until.tv_nsec += static_cast<long>(chipNs % 1000000000u);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

Server &ServerOf(fuse_req_t req) { return *static_cast<Server *>(fuse_req_userdata(req)); }

// One line per request, one write per line; O_APPEND keeps lines whole when
// a test truncates the log between requests.
void Log(const Server &server, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(const Server &server, const char *format, ...) {
    char line[96];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[length++] = '\n';
    if (write(server.logFd, line, length) < 0) {
        // Nothing to do: the request is still served.
    }
}

struct stat RootAttributes(const Server &server) {
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | (server.placeholder.st_mode & 07777);
    st.st_nlink = 1;
    st.st_uid = server.placeholder.st_uid;
    st.st_gid = server.placeholder.st_gid;
    st.st_size = server.nand.size;
    st.st_blksize = static_cast<blksize_t>(server.nand.eraseSize);
    return st;
}

void ReplyResult(fuse_req_t req, int result) {
    if (result < 0)
        fuse_reply_err(req, -result);
    else
        fuse_reply_ioctl(req, result, nullptr, 0);
}

void OnGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    struct stat st = RootAttributes(ServerOf(req));
    fuse_reply_attr(req, &st, 3600.0);
}

// chmod and chown change the file's attributes; a size change (O_TRUNC) is
// ignored, as a character device ignores it.
void OnSetattr(fuse_req_t req, fuse_ino_t, struct stat *attr, int toSet, fuse_file_info *) {
    Server &server = ServerOf(req);
    if (toSet & FUSE_SET_ATTR_MODE) server.placeholder.st_mode = attr->st_mode;
    if (toSet & FUSE_SET_ATTR_UID) server.placeholder.st_uid = attr->st_uid;
    if (toSet & FUSE_SET_ATTR_GID) server.placeholder.st_gid = attr->st_gid;
    struct stat st = RootAttributes(server);
    fuse_reply_attr(req, &st, 3600.0);
}

void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    fi->direct_io = 1;  // no page cache: an erase must be seen by the next read
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *) {
    const timespec began = Now();
    Server &server = ServerOf(req);
    Log(server, "read %lld %zu", static_cast<long long>(offset), size);
    if (server.readBuffer.size() < size) server.readBuffer.resize(size);
    ssize_t result = NandRead(server.nand, static_cast<uint64_t>(offset), server.readBuffer.data(), size);
    if (server.timed && result > 0) {
        WaitForChip(began, NandReadNs(server.timing, static_cast<uint64_t>(offset), static_cast<size_t>(result)));
    }
    if (result < 0)
        fuse_reply_err(req, static_cast<int>(-result));
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(server.readBuffer.data()), static_cast<size_t>(result));
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t offset, fuse_file_info *) {
    const timespec began = Now();
    Server &server = ServerOf(req);
    Log(server, "write %lld %zu", static_cast<long long>(offset), size);
    ssize_t result = NandWrite(server.nand, static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t *>(data), size);
    if (server.timed && result > 0) WaitForChip(began, NandProgramNs(server.timing, static_cast<size_t>(result)));
    if (result < 0)
        fuse_reply_err(req, static_cast<int>(-result));
    else
        fuse_reply_write(req, static_cast<size_t>(result));
}

// The MTD requests are restricted ioctls: the kernel has already fetched
// in_buf and sized the output from the request number.
void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned, const void *inBuf,
             size_t inSize, size_t outSize) {
    Server &server = ServerOf(req);
    const uint32_t eraseSize = server.nand.eraseSize;
    switch (cmd) {
    case MEMGETINFO: {
        Log(server, "getinfo");
        mtd_info_user info{};
        int result = outSize < sizeof info ? -EINVAL : NandGetInfo(server.nand, &info);
        if (result < 0)
            fuse_reply_err(req, -result);
        else
            fuse_reply_ioctl(req, 0, &info, sizeof info);
        return;
    }
    case MEMGETBADBLOCK: {
        int64_t offset = 0;
        if (inSize < sizeof offset) break;
        std::memcpy(&offset, inBuf, sizeof offset);
        Log(server, "badblock %" PRId64, offset / eraseSize);
        ReplyResult(req, NandBadBlock(server.nand, offset));
        return;
    }
    case MEMUNLOCK:
    case MEMERASE: {
        erase_info_user region{};
        if (inSize < sizeof region) break;
        std::memcpy(&region, inBuf, sizeof region);
        const timespec began = Now();
        bool erase = cmd == MEMERASE;
        Log(server, "%s %" PRIu32, erase ? "erase" : "unlock", region.start / eraseSize);
        int result = erase ? NandErase(server.nand, region) : NandUnlock(server.nand, region);
        if (server.timed && erase && result == 0) WaitForChip(began, NandEraseNs(server.timing, region.length / eraseSize));
        ReplyResult(req, result);
        return;
    }
    case ECCGETSTATS: {
        Log(server, "eccstats");
        mtd_ecc_stats stats{};
        int result = outSize < sizeof stats ? -EINVAL : NandEccStats(server.nand, &stats);
        if (result < 0)
            fuse_reply_err(req, -result);
        else
            fuse_reply_ioctl(req, 0, &stats, sizeof stats);
        return;
    }
    default:
        break;
    }
    Log(server, "ioctl 0x%08x", cmd);
    fuse_reply_err(req, ENOTTY);
}

struct Options {
    std::string image, control, log, timing, mountPoint;
    int readyFd = -1;
};

bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "--image" && hasValue)
            options.image = argv[++i];
        else if (argument == "--control" && hasValue)
            options.control = argv[++i];
        else if (argument == "--log" && hasValue)
            options.log = argv[++i];
        else if (argument == "--timing" && hasValue)
            options.timing = argv[++i];
        else if (argument == "--ready-fd" && hasValue)
            options.readyFd = std::atoi(argv[++i]);
        else if (options.mountPoint.empty() && argument.rfind("--", 0) != 0)
            options.mountPoint = argument;
        else
            return false;
    }
    return !options.image.empty() && !options.control.empty() && !options.log.empty() &&
           !options.mountPoint.empty();
}

int Serve(const Options &options) {
    FlashControlMap control;
    try {
        control = FlashControlMap(options.control);
    } catch (const std::exception &error) {
        fprintf(stderr, "nvsim-flashd: %s\n", error.what());
        return 1;
    }
    Server server;
    FlashControlBlock &block = control.block();
    bool geometryFits = block.pageSize != 0 && block.eraseSize % block.pageSize == 0 &&
                        block.eraseSize / block.pageSize <= kMaxPagesPerBlock && block.blocks <= kMaxBlocks &&
                        block.blocks != 0 && uint64_t{block.blocks} * block.eraseSize == block.size;
    if (!geometryFits) {
        fprintf(stderr, "nvsim-flashd: flash control %s has an impossible geometry\n", options.control.c_str());
        return 1;
    }
    server.nand = Nand{-1, &block, block.size, block.eraseSize, block.pageSize};
    if (!options.timing.empty()) {
        std::ifstream file(options.timing, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        try {
            if (!file) throw std::invalid_argument("cannot read it");
            server.timing = ParseNandTiming(text.str());
        } catch (const std::invalid_argument &error) {
            fprintf(stderr, "nvsim-flashd: NAND timing %s: %s\n", options.timing.c_str(), error.what());
            return 1;
        }
        if (server.timing.pageSize != block.pageSize || server.timing.blockSize != block.eraseSize) {
            fprintf(stderr, "nvsim-flashd: NAND timing %s is for another geometry\n", options.timing.c_str());
            return 1;
        }
        server.timed = true;
    }

    const nvkeep::Descriptor imageFile(open(options.image.c_str(), O_RDWR | O_CLOEXEC));
    server.nand.imageFd = imageFile.get();
    struct stat image {};
    if (server.nand.imageFd < 0 || fstat(server.nand.imageFd, &image) != 0 ||
        image.st_size != static_cast<off_t>(block.size)) {
        fprintf(stderr, "nvsim-flashd: image %s is missing or not %" PRIu32 " bytes\n", options.image.c_str(),
                block.size);
        return 1;
    }
    const nvkeep::Descriptor logFile(open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    server.logFd = logFile.get();
    if (server.logFd < 0 || stat(options.mountPoint.c_str(), &server.placeholder) != 0 ||
        !S_ISREG(server.placeholder.st_mode)) {
        fprintf(stderr, "nvsim-flashd: cannot open the log or the mount point is not a file\n");
        return 1;
    }

    fuse_lowlevel_ops ops{};
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.ioctl = OnIoctl;

    // allow_other: the device's programs run under other users; the kernel
    // then checks the file's mode bits (default_permissions).
    char program[] = "nvsim-flashd", dashO[] = "-o";
    char mountOptions[] = "allow_other,default_permissions,fsname=nvsim-flash,subtype=nand";
    char *fuseArgv[] = {program, dashO, mountOptions, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, &server);
    if (session == nullptr) return 1;
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, options.mountPoint.c_str()) == 0) {
            if (options.readyFd >= 0) {
                const nvkeep::Descriptor ready(options.readyFd);
                if (write(ready.get(), "1", 1) != 1) perror("nvsim-flashd: ready fd");
            }
            status = fuse_session_loop(session) < 0 ? 1 : 0;
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return status;
}

}  // namespace
}  // namespace nvsim

int main(int argc, char **argv) {
    nvsim::Options options;
    if (!nvsim::ParseOptions(argc, argv, options)) {
        fprintf(stderr,
                "usage: nvsim-flashd --image HOSTFILE --control HOSTFILE --log HOSTFILE [--timing PROFILE] --ready-fd N "
                "MOUNTPOINT\n");
        return 2;
    }
    return nvsim::Serve(options);
}
