// SPDX-License-Identifier: MIT
// The replacement of a file through a temporary file, fsync and rename
// (durable_file.h).
#include "durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "owners.h"

namespace nvkeep {
namespace {

// Gives the new file the mode and owner of the file it replaces, so that
// the same processes may open it; as root both calls always succeed, and a
// non-root writer's file simply stays its own.
void KeepAccess(int fd, const struct stat &current) {
    [[maybe_unused]] const int owned = fchown(fd, current.st_uid, current.st_gid);  // else the writer's own
    fchmod(fd, current.st_mode & 07777);
}

ReplaceResult WriteTemp(const DurableFile &file, const void *data, size_t length, mode_t mode,
                        const struct stat *access) {
    Descriptor temp(open(file.tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (temp.get() < 0) return {ReplaceStep::kOpen, errno};
    if (access != nullptr) KeepAccess(temp.get(), *access);
    const ssize_t written = write(temp.get(), data, length);
    if (written < 0) return {ReplaceStep::kWrite, errno};
    if (static_cast<size_t>(written) < length) return {ReplaceStep::kShortWrite, 0};
    if (fsync(temp.get()) != 0) return {ReplaceStep::kSync, errno};
    return {ReplaceStep::kNone, 0};
}

}  // namespace

void SyncFolder(const char *folder) {
    Descriptor handle(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() >= 0) fsync(handle.get());
}

ReplaceResult ReplaceDurably(const DurableFile &file, const void *data, size_t length, mode_t mode,
                             const struct stat *access) {
    unlink(file.tempPath);  // a leftover of an interrupted replace
    ReplaceResult result = WriteTemp(file, data, length, mode, access);
    if (result.failed == ReplaceStep::kNone && rename(file.tempPath, file.path) != 0) {
        result = {ReplaceStep::kRename, errno};
    }
    if (result.failed != ReplaceStep::kNone) {
        const int error = errno;
        unlink(file.tempPath);
        errno = error;
        return result;
    }
    SyncFolder(file.folder);
    return result;
}

}  // namespace nvkeep
