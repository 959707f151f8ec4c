// SPDX-License-Identifier: MIT
// Replacing a small file as a whole so that a power cut leaves either the
// old file or the new one: the data goes to a temporary file next to it,
// which is made durable and renamed over the file; then the folder is made
// durable. The nvdata file and the journal of flash block 0 are written so.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace nvkeep {

struct DurableFile {
    const char *path;
    const char *tempPath;  // in the same folder
    const char *folder;
};

// The step that failed and its errno; kNone when the file was replaced.
enum class ReplaceStep { kNone, kOpen, kWrite, kShortWrite, kSync, kRename };
struct ReplaceResult {
    ReplaceStep failed;
    int error;
};

// A new file gets mode less the umask; with `access` (the stat of the file
// it replaces) it takes that file's owner and mode where the caller may
// give them. A leftover temporary file of an interrupted replace is removed
// first; on failure the temporary file is removed and the old file stays.
ReplaceResult ReplaceDurably(const DurableFile &file, const void *data, size_t length, mode_t mode,
                             const struct stat *access);

// Makes a rename or an unlink inside folder durable; a failure leaves the
// old entry or the new one, so it is not reported.
void SyncFolder(const char *folder);

}  // namespace nvkeep
