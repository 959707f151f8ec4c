// Turns a phone description into the device harness's DeviceSpec: the flash
// image, the nvdata file, the boot environment, the root file systems and
// the application data of a plausible desk phone.
#pragma once

#include "description.h"
#include "device.h"

namespace nvkeep_sim {

nvsim::DeviceSpec BuildPhone(const PhoneDescription &phone);

}  // namespace nvkeep_sim
