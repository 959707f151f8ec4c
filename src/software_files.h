// SPDX-License-Identifier: MIT
// The files the software queries look at (version.cpp, apptype.cpp); the
// nvkeep tool names them in its messages, the simulated phone lays them out.
#pragma once

namespace nvkeep {

// The application variant's markers, below the root of a file system.
constexpr const char *kSipMarker = "/KelmoStatic/lib/MIB/lib_sip_MIB.so";
constexpr const char *kH323Marker = "/KelmoStatic/lib/MIB/lib_h323_MIB.so";

// The metadata record of the application data, as a file.
constexpr const char *kAppMetadataPath = "/KelmoDir/application-data/.metadata";

// The named semaphore whose presence is the swapping flag.
constexpr const char *kSwapSemaphore = "/swap_sem";

}  // namespace nvkeep
