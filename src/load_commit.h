// SPDX-License-Identifier: MIT
// The commit, for the calls that hold the cache's write lock across their
// item writes and the commit (the loader runs from the library's
// constructor, load_commit.cpp).
#pragma once

namespace nvkeep {

// Writes each dirty range to its tier, factory area first, nvdata file
// last; a range stays dirty until its tier reports success. Gives the code
// of the last range that failed, or NVKEEP_OK.
int DoCommitLocked();

}  // namespace nvkeep
