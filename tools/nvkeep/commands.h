// SPDX-License-Identifier: MIT
// The tool's commands: the one table that the parser, the help, the man
// page's and the completion's lists are tied to (command_table.cpp), and the
// handlers, each returning the process's exit status.
#pragma once

#include "context.h"

namespace nvkeep_tool {

// The options a command takes, as bits of Command::options.
enum OptionBit : unsigned { kJson = 1, kBare = 2, kHex = 4, kCommit = 8, kRaw = 16, kShell = 32, kDryRun = 64, kScript = 128, kForce = 256 };
// The options of watch.
enum WatchOptionBit : unsigned { kCount = 512, kTimeout = 1024 };

// Whether a command's standard output carries data for programs (then the
// library's messages go to standard error instead).
enum class DataOut {
    kNever,
    kUnlessHex,     // raw bytes, unless --hex turns them into a line of text
    kWhenFileDash,  // the FILE argument (the second) is "-"
};

struct Command {
    const char *words;      // one or two words, e.g. "raw read"
    const char *arguments;  // after the words, e.g. "OFFSET LENGTH"
    const char *summary;    // one line for the general help
    const char *section;    // the general help's heading
    unsigned options;       // OptionBits that the command takes (-n and --shell always give data)
    DataOut data;
    const char *help;       // the command's own help
    int (*run)(Context &);
};

// Every command, in the order of the general help.
const Command *CommandsBegin();
const Command *CommandsEnd();

// Items (cmd_items.cpp)
int CmdGet(Context &ctx);
int CmdSet(Context &ctx);
int CmdCommit(Context &ctx);
int CmdList(Context &ctx);
int CmdClearNvdata(Context &ctx);
int CmdClearKelmoFs(Context &ctx);
// Changes of items as they happen (cmd_items.cpp).
int CmdWatch(Context &ctx);

// Repair of the store's redundancy (cmd_repair.cpp).
int CmdRepair(Context &ctx);

// The state of the store at a glance (cmd_status.cpp).
int CmdStatus(Context &ctx);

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
