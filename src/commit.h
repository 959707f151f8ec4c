// SPDX-License-Identifier: MIT
// The commit step, for the calls that hold the cache lock's writer side across
// their item writes and the commit.
#pragma once

namespace nvkeep {

// Writes each dirty range to its tier; the caller holds the writer side.
int DoCommitLocked();

}  // namespace nvkeep
