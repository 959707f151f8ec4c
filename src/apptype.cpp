// SPDX-License-Identifier: MIT
// Tells whether a root file system carries the SIP or the H.323 variant of
// the application, by its marker files: the running one directly, the
// inactive pair's by mounting its UBI volume read-only for a moment.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "active_pair.h"
#include "kelmo_utils.h"
#include "log.h"
#include "nvkeep.h"
#include "software_files.h"

namespace nvkeep {
namespace {

// Where the inactive root file system is mounted for the probe.
constexpr const char *kMountPoint = "/run/mnt/rfs_type_check";

// Runs "program mount-point"; its outcome is not looked at (glibc wants
// system's result used, so it is named).
void RunOnMountPoint(const char *program) {
    char line[64];
    snprintf(line, sizeof line, "%s %s", program, kMountPoint);
    [[maybe_unused]] const int status = system(line);
}

bool Exists(const char *root, const char *marker) {
    char path[128];
    snprintf(path, sizeof path, "%s%s", root, marker);
    struct stat status;
    return stat(path, &status) == 0;
}

// The type of the file system below root ("" for the running one); SIP is
// tested first.
NvKeepAppType MarkerType(const char *root) {
    if (Exists(root, kSipMarker)) return NVKEEP_APP_SIP;
    if (Exists(root, kH323Marker)) return NVKEEP_APP_H323;
    return NVKEEP_APP_NONE;
}

int ProbeInactiveRootFs() {
    char pair = 0;
    if (ReadEffectivePair(&pair) != NVKEEP_OK) return NVKEEP_ERROR;
    // Pair '0' is active: the inactive root file system is volume 1.
    const int volume = pair == '0' ? 1 : 0;

    // A mount point that cannot be made shows only as a failed mount.
    RunOnMountPoint("mkdir");
    int result = NVKEEP_ERROR;
    if (exec_command("mount -t ubifs -o ro /dev/ubi0_%d %s", volume, kMountPoint) == 0) {
        result = MarkerType(kMountPoint);
        RunOnMountPoint("umount");
    }
    RunOnMountPoint("rmdir");
    return result;
}

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int Flash_GetApplicationType(int type, int /*unused*/) {
    NVKEEP_CALL();
    if (type == NVKEEP_ROOTFS_RUNNING) return MarkerType("");
    if (type == NVKEEP_ROOTFS_INACTIVE) return ProbeInactiveRootFs();
    return NVKEEP_ERROR;
}

}  // extern "C"
