// SPDX-License-Identifier: MIT
// Tells whether a root file system carries the SIP or the H.323 variant of
// the application, by its marker files: the running one directly, the
// inactive pair's by mounting its UBI volume read-only for a moment.
#include <sys/stat.h>

#include <cstdlib>

#include "active_pair.h"
#include "kelmo_utils.h"
#include "nvkeep.h"

namespace nvkeep {
namespace {

constexpr const char *kSipMarker = "/KelmoStatic/lib/MIB/lib_sip_MIB.so";
constexpr const char *kH323Marker = "/KelmoStatic/lib/MIB/lib_h323_MIB.so";
constexpr const char *kMountedSipMarker = "/run/mnt/rfs_type_check/KelmoStatic/lib/MIB/lib_sip_MIB.so";
constexpr const char *kMountedH323Marker = "/run/mnt/rfs_type_check/KelmoStatic/lib/MIB/lib_h323_MIB.so";

// Runs a fixed command line; its outcome is not looked at.
void RunCommand(const char *line) {
    int ignored = system(line);
    (void)ignored;
}

bool Exists(const char *path) {
    struct stat status;
    return stat(path, &status) == 0;
}

// SIP is tested first.
NvKeepAppType MarkerType(const char *sipMarker, const char *h323Marker) {
    if (Exists(sipMarker)) return NVKEEP_APP_SIP;
    if (Exists(h323Marker)) return NVKEEP_APP_H323;
    return NVKEEP_APP_NONE;
}

int ProbeInactiveRootFs() {
    char pair = 0;
    if (ReadEffectivePair(&pair) != NVKEEP_OK) return NVKEEP_ERROR;
    // Pair '0' is active: the inactive root file system is volume 1.
    const int volume = pair == '0' ? 1 : 0;

    // A mount point that cannot be made shows only as a failed mount.
    RunCommand("mkdir /run/mnt/rfs_type_check");
    int result = NVKEEP_ERROR;
    if (exec_command("mount -t ubifs -o ro /dev/ubi0_%d /run/mnt/rfs_type_check", volume) == 0) {
        result = MarkerType(kMountedSipMarker, kMountedH323Marker);
        RunCommand("umount /run/mnt/rfs_type_check");
    }
    RunCommand("rmdir /run/mnt/rfs_type_check");
    return result;
}

}  // namespace
}  // namespace nvkeep

using namespace nvkeep;

extern "C" {

int Flash_GetApplicationType(int type, int /*unused*/) {
    if (type == NVKEEP_ROOTFS_RUNNING) return MarkerType(kSipMarker, kH323Marker);
    if (type == NVKEEP_ROOTFS_INACTIVE) return ProbeInactiveRootFs();
    return NVKEEP_ERROR;
}

}  // extern "C"
