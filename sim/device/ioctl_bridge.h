// SPDX-License-Identifier: MIT
// The MTD request bridge for emulated devices. qemu-user refuses ioctl
// requests that it cannot translate, the MTD requests among them, before they
// reach the kernel. On an armhf device the shim (ioctl_shim.cpp, preloaded
// into emulated programs) hands each MTD request with its descriptor to the
// native bridge (nvsim-ioctld), which issues it on that same open file and
// answers; the flash server sees the request as if qemu had passed it on.
// Every request of type 'M' goes this way, ECCGETSTATS among them; its
// argument travels by the size and direction encoded in the request number.
#pragma once

#include <cstdint>

namespace nvsim {

// Device path of the bridge's socket.
constexpr const char *kIoctlSocket = "/sim/ioctl.sock";

// What the shim sends: this, then `length` argument bytes, with the
// descriptor attached (SCM_RIGHTS). length is the request's encoded size
// when the request passes data to the driver, else 0.
struct IoctlRequest {
    uint32_t request;
    uint32_t length;
};

// What the bridge answers: this, then `length` bytes that the driver wrote
// into the argument (the encoded size when the request reads data, else 0).
struct IoctlAnswer {
    int32_t result;
    int32_t error;  // errno when result is -1
    uint32_t length;
};

// The size and direction fields of a request number (asm-generic ioctl.h,
// the same on x86_64 and ARM).
constexpr uint32_t IoctlSize(uint32_t request) { return (request >> 16) & 0x3fff; }
constexpr bool IoctlWritesDriver(uint32_t request) { return (request >> 30) & 1; }
constexpr bool IoctlReadsDriver(uint32_t request) { return (request >> 31) & 1; }
constexpr bool IsMtdRequest(uint32_t request) { return ((request >> 8) & 0xff) == 'M'; }

}  // namespace nvsim
