// SPDX-License-Identifier: MIT
// The kind of a phone: the architecture of the nvkeep-sim that made it.
// The library's shared region has a different size on each architecture,
// so a program that links the library runs only on a phone of its own kind.
#pragma once

#include <string>
#include <vector>

namespace nvkeep_sim {

// Records this build's kind in a new phone's folder.
void RecordKind(const std::string &folder);

// Throws std::invalid_argument, with the nvkeep-sim to use, when the phone
// in folder was made by a build of another kind.
void CheckPhoneKind(const std::string &folder);

// Throws std::invalid_argument, with the hint to make a phone of the
// program's kind, when command names a program that links the library and
// is built for another architecture. path is the phone's PATH, workDir the
// folder the program starts in; both are host paths where they matter.
void CheckProgramKind(const std::vector<std::string> &command, const std::string &path, const std::string &workDir,
                      const std::string &folder);

}  // namespace nvkeep_sim
