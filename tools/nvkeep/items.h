// SPDX-License-Identifier: MIT
// Item reads through the library and what the tool tells of failed reads
// and commits: shared by the item, byte and status commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue.h"
#include "context.h"

namespace nvkeep_tool {

struct ItemValue {
    int result = -1;  // NvKeep_Read: 0 committed, 1 not committed, <0 failed
    std::string text;
};

ItemValue ReadItem(Context &ctx, uint32_t index);
// The same, with the library's text held back (for counting and probing).
ItemValue ProbeItem(Context &ctx, uint32_t index);

// "NAME (index N)" or "NAME (OTHER_NAME)", for messages.
std::string Describe(const ItemRef &item);

// "" when value fits an item, else why not (the one check of the length).
std::string ValueTooLong(const ItemRef &item, const std::string &value);

// Whether the region holds no sound record of the nvdata file nor of the
// settings copies: then the cache was never filled at this boot (its first
// program could not load it), and no record is damaged.
bool CacheNotLoaded(Context &ctx);
extern const char kNotLoaded[];

// Reports a failed read of a valid index, with its likely cause.
void ReadFailed(Context &ctx, const std::string &what, int result, std::optional<bool> *notLoaded);

// The three media of the items and their ranges, in the commit's order.
struct Tier {
    const char *medium;
    uint32_t first, last;  // half-open
};
extern const Tier kTiers[3];

// Bit i set: an item of kTiers[i] waits in the cache, not committed.
unsigned TiersWaiting(Context &ctx);

// Reports a failed commit (code, the library's messages of it in
// ctx.library.lastMessages()): which medium failed, and what to do.
void CommitFailed(Context &ctx, const std::string &what, int code);

}  // namespace nvkeep_tool
