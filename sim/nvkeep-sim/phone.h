// SPDX-License-Identifier: MIT
// Turns a phone description into the device harness's DeviceDescription: the flash
// image, the nvdata file, the boot environment, the root file systems and
// the application data of a plausible desk phone.
#pragma once

#include "description.h"
#include "device.h"

namespace nvkeep_sim {

nvsim::DeviceDescription BuildPhone(const PhoneDescription &phone);

}  // namespace nvkeep_sim
