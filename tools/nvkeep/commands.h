// SPDX-License-Identifier: MIT
// The tool's commands; each returns the process's exit status.
#pragma once

#include "context.h"

namespace nvkeep_tool {

// Items (cmd_items.cpp)
int CmdGet(Context &ctx);
int CmdSet(Context &ctx);
int CmdCommit(Context &ctx);
int CmdList(Context &ctx);
int CmdClearNvdata(Context &ctx);
int CmdClearKelmoFs(Context &ctx);

// Byte ranges: the raw region and binary values over items (cmd_bytes.cpp)
int CmdRawRead(Context &ctx);
int CmdRawWrite(Context &ctx);
int CmdBufferRead(Context &ctx);
int CmdBufferWrite(Context &ctx);

// Flash partitions (cmd_flash.cpp)
int CmdPartitions(Context &ctx);
int CmdPartitionRead(Context &ctx);
int CmdPartitionWrite(Context &ctx);

// Installed software (cmd_software.cpp)
int CmdVersions(Context &ctx);
int CmdAppType(Context &ctx);
int CmdSwapFlag(Context &ctx);

}  // namespace nvkeep_tool
