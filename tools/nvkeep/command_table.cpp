// SPDX-License-Identifier: MIT
// The command table. The parser finds commands here, the general help and
// each command's help are printed from it, and `nvkeep --list-commands`
// (which the bash completion asks, and a test compares with the man page)
// prints it.
#include "commands.h"

namespace nvkeep_tool {

namespace {

// Defines the tool's commands as constant rows, one per command, each tying the words typed to
// help texts, accepted options, the kind of output and the handler to run. The rows are private to
// this file and are reached as the range from CommandsBegin to CommandsEnd, so a command added as
// a row is at once part of what the callers walk. Row order carries meaning: it is the order of
// the general help, and rows with the same section heading stand together. Nothing here changes at
// run time, and a handler runs when a caller calls through the row's last field.
const Command kCommands[] = {
    {"get", "[NAME|INDEX...]", "NAME=value lines (-n: the bare value)", "Items", kJson | kBare | kShell, DataOut::kNever,
     "Prints NAME=value for each item, NAME as given (an index as the item's name\n"
     "when it has one), the value escaped as list\n"
     "does (see VALUES in nvkeep --help), followed by [not committed] when it\n"
     "waits in the cache. -n prints the bare value of a single item, unescaped. --shell\n"
     "prints NAME='value' lines that a shell can source (an index is printed under\n"
     "the item's name). Every form reads back with set -s. An item that cannot be\n"
     "read is reported on stderr and makes the status 1; an unknown name makes it 2.\n"
     "Without names, as fw_printenv: every named item, as list prints them.\n",
     CmdGet},
    {"set", "NAME|INDEX VALUE... | -s FILE", "change items (root); -s: a file of items, committed", "Items",
     kJson | kCommit | kDryRun | kScript | kForce, DataOut::kNever,
     "Changes items in the shared cache; --commit then writes every changed item\n"
     "to its medium. Needs root. All names and values are checked first: an\n"
     "unknown name, a value over 27 bytes, or a factory item (200..296) in\n"
     "production mode changes nothing. Use -- before a value that starts with -\n"
     "(a negative number needs none). A value on the command line is taken as it\n"
     "stands.\n"
     "-s FILE (- for standard input) takes the items from a file, as fw_setenv -s,\n"
     "and commits them: one item per line, \"NAME VALUE\" (the value is the rest of\n"
     "the line) or \"NAME=VALUE\"; blank lines and lines starting with # are\n"
     "skipped. Values are read as get and list write them (see VALUES in\n"
     "nvkeep --help), so the output of get, list and list --shell sets the same\n"
     "bytes again.\n"
     "--dry-run checks everything and prints NAME: old -> new for each item;\n"
     "nothing is written.\n"
     "Values that an item cannot hold where its meaning is plain are refused too:\n"
     "ETHERADD must be a MAC address (02:1a:2b:3c:4d:5e), NVKEEP_ACTIVEPAIR and\n"
     "NVKEEP_OPERATIONAL_MODE 0 or 1; --force writes them anyway.\n"
     "Production mode is what the library's factory commit sees: the flash copy\n"
     "of item 292 counts as open only when it is a sound record that starts with 0.\n",
     CmdSet},
    {"commit", "", "write changed items to their media", "Items", kJson, DataOut::kNever,
     "Writes every changed item of the cache to its medium (nvdata file, settings\n"
     "blocks, factory area). A medium that fails keeps the old values, and its\n"
     "items wait in the cache for the next commit; the message names it.\n",
     CmdCommit},
    {"list", "", "every named item with index, value, state", "Items", kJson | kShell, DataOut::kNever,
     "Every named item: index, NAME=value, and [not committed] for a value that\n"
     "waits in the cache. Items that cannot be read are shown as [unreadable] and\n"
     "make the status 1. An index with two names is listed under both. Values are\n"
     "escaped (see VALUES in nvkeep --help). --shell prints NAME='value' lines\n"
     "that a shell can source, unreadable items as comments. Both forms read back\n"
     "with set -s.\n",
     CmdList},
    {"status", "", "the store's state at a glance; status 1 when degraded", "Items", kJson, DataOut::kNever,
     "Prints the library's store report: how this program got the item cache, the\n"
     "lock, the nvdata file, each settings copy as the load judges it and the base\n"
     "a load takes, the factory area and production mode, the block 0 journal, the\n"
     "partition table's verdicts, the swapping flag and the boot environment\n"
     "against the factory items. Status 0 sound, 1 degraded (each reason and its\n"
     "next step on stderr), 2 when a part could not be checked (not permitted for\n"
     "this user, or no item cache). Run at boot as root.\n",
     CmdStatus},
    {"watch", "[NAME|INDEX...]", "NAME=value for each change of items, as it happens", "Items",
     kJson | kCount | kTimeout, DataOut::kUnlessHex,
     "Waits for changes of the named items (every named item when none is given)\n"
     "and prints NAME=value for each one that changed, as get does, as soon as\n"
     "any process writes it or commits it ([not committed] comes and goes).\n"
     "--json prints one JSON object per line in place of each NAME=value. Runs\n"
     "until interrupted, or until --count=N changes were printed, or --timeout=S\n"
     "seconds (a decimal number) have passed; status 0 then, 1 when --count was\n"
     "not reached before the time-out or an item could not be read. No process\n"
     "is polled: the wait sleeps until the next change of the shared cache.\n",
     CmdWatch},
    {"repair", "", "rewrite damaged settings copies and a cut block 0 (root)", "Items", kJson, DataOut::kNever,
     "Gives the store back its redundancy without changing any item: each settings\n"
     "copy (partitions 4, 5, 6) that is not whole is rewritten from the copy or the\n"
     "records a load takes, and a block 0 that is read from its journal is written\n"
     "back from it. Items waiting in the cache stay uncommitted. A power cut during\n"
     "the repair leaves every item as it was. Needs root. Prints what it repaired\n"
     "and what is left; status 0 when every copy is whole and block 0 needs no\n"
     "journal afterwards, 1 when something is still degraded (status tells more).\n",
     CmdRepair},
    {"clear-nvdata", "", "remove the nvdata file (items 0..25)", "Items", kJson, DataOut::kNever,
     "Removes the nvdata file. The cache keeps serving items 0..25 until the next\n"
     "boot; a commit of one of them writes the file again.\n",
     CmdClearNvdata},
    {"clear-kelmofs", "", "ask for a rebuild of the Kelmo file system (root)", "Items", kJson, DataOut::kNever,
     "Sets NVKEEP_REBUILD_KELMOFS to 1 and commits. Needs root.\n", CmdClearKelmoFs},
    {"raw read", "OFFSET LENGTH", "bytes of the raw settings region", "Bytes", kJson | kHex, DataOut::kUnlessHex,
     "Writes LENGTH bytes of the raw settings region (114656 bytes) from OFFSET\n"
     "to stdout, as bytes, or as one line of hex with --hex.\n",
     CmdRawRead},
    {"raw write", "OFFSET < BYTES", "write and commit bytes of the raw region", "Bytes", kJson | kHex, DataOut::kNever,
     "Writes the bytes of stdin (hex text with --hex) into the raw settings region\n"
     "from OFFSET and commits them to the settings blocks. Input that does not\n"
     "fit the region writes nothing.\n",
     CmdRawWrite},
    {"buffer read", "BASE LENGTH", "a binary value kept over items, in hex", "Bytes", kJson, DataOut::kNever,
     "Prints in hex a binary value of LENGTH bytes kept as hex text over the items\n"
     "from BASE on (27 characters per item; after eleven items the run goes on\n"
     "eleven items further).\n",
     CmdBufferRead},
    {"buffer write", "BASE HEX", "store a binary value over items (root)", "Bytes", kJson, DataOut::kNever,
     "Stores the bytes given in hex over the items from BASE on and commits (the\n"
     "commit writes every changed item). Needs root.\n",
     CmdBufferWrite},
    {"partitions", "", "partition table, and whether each verifies", "Flash and software", kJson, DataOut::kNever,
     "The partition table (offset, size, whole 128 KiB blocks) and whether each\n"
     "partition passes the library's checks when read: the image digests of the\n"
     "image copies and the pair (first MiB), the records of the settings copies.\n",
     CmdPartitions},
    {"partition read", "N FILE", "a partition's content into FILE (nanddump)", "Flash and software", kJson,
     DataOut::kWhenFileDash,
     "Reads partition N (0..8) into FILE (- for standard output), as nanddump\n"
     "does, through the library: partitions 0..6 as their one erase block, the\n"
     "pair images 7 and 8 as the image their metadata record describes, passing\n"
     "over bad blocks. The images (1..3, 7, 8) and the settings copies (4..6) must\n"
     "pass the library's checks (digest, records); otherwise FILE is not written.\n",
     CmdPartitionRead},
    {"partition write", "N FILE", "an image into partition 1..3, 7 or 8 (nandwrite)", "Flash and software", kJson,
     DataOut::kNever,
     "Writes the image in FILE (- for standard input) to image partition N, as\n"
     "nandwrite does, through the library: copies 1..3 take exactly one erase\n"
     "block (131072 bytes) with the metadata record at its end, the pair images\n"
     "7 and 8 a record at the start and the data after it, written block by block\n"
     "past bad blocks. The image's record and SHA-256 digest are checked before\n"
     "anything is written, and the partition is read back and verified after.\n"
     "Partitions 0 and 4..6 are refused: they hold the partition table, the\n"
     "factory area and the settings, which set and raw write change.\n",
     CmdPartitionWrite},
    {"versions", "", "software versions, active pair, swapping flag", "Flash and software", kJson | kRaw,
     DataOut::kNever,
     "The version text of each software component (types 0..5), the effective\n"
     "active pair and the swapping flag. --raw keeps a trailing + of the root\n"
     "file system versions.\n",
     CmdVersions},
    {"app-type", "[running|inactive]", "SIP or H.323 application", "Flash and software", kJson | kBare,
     DataOut::kNever,
     "Whether a root file system carries the SIP or the H.323 application (or\n"
     "none). The inactive one is mounted read-only for the probe (needs root).\n",
     CmdAppType},
    {"swap-flag", "[set]", "show or set the swapping flag", "Flash and software", kJson | kBare, DataOut::kNever,
     "Shows the swapping flag, or sets it. Nothing in the library clears it.\n", CmdSwapFlag},
};

}  // namespace

// Gives the first row. The table has static storage, so this pointer and the strings it leads to
// stay valid for the whole run and nobody frees them. Walk upwards from here until the pointer
// equals CommandsEnd; going in another order would change the order of the general help.
const Command *CommandsBegin() { return kCommands; }
// Points one past the last row, so it may be compared with but not dereferenced. The count comes
// from dividing the array's size by the size of a row and follows the table by itself: with 8-byte
// pointers a row takes 56 bytes, and 19 rows make 1064 / 56 = 19. This works because kCommands is
// visible here as an array; applied to the pointer that CommandsBegin returns, the same division
// would not give the number of rows.
const Command *CommandsEnd() { return kCommands + sizeof kCommands / sizeof kCommands[0]; }

}  // namespace nvkeep_tool
