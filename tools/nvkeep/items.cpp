// SPDX-License-Identifier: MIT
#include "items.h"

#include <cstring>
#include <vector>

#include "format.h"
#include "nvkeep.h"
#include "parse.h"

namespace nvkeep_tool {

namespace {

// Reads items through the library and turns failed reads and commits into messages a user can act
// on. ReadItem and ProbeItem share one bounded read and differ only in whether the library's text
// is passed on or held back. ReadFailed and CommitFailed start from the reason the context gives
// and probe items where that does not settle the cause. Both copy the library's text before they
// probe, because a probe is itself a library call and replaces the last text.
template <typename Run>
ItemValue Read(uint32_t index, Run &&run) {
    char buffer[NVKEEP_ITEM_TEXT_MAX + 1] = {};
    ItemValue value;
    value.result = run([&] { return NvKeep_Read(index, buffer, sizeof buffer); });
    if (value.result >= 0) value.text.assign(buffer, strnlen(buffer, sizeof buffer));
    return value;
}

}  // namespace

// The position of a tier is also its bit in TiersWaiting and its row in LinesAbout, so reordering
// here means changing those too.
const Tier kTiers[3] = {
    {"the factory area (items 200..296)", nvkeep::format::kFactoryFirst, nvkeep::format::kFactoryLast},
    {"the settings blocks (items 100..162)", nvkeep::format::kSettingsFirst, nvkeep::format::kSettingsLast},
    {"the nvdata file (items 0..25)", nvkeep::format::kNvdataFirst, nvkeep::format::kNvdataLast},
};

ItemValue ReadItem(Context &ctx, uint32_t index) {
    return Read(index, [&](auto call) { return ctx.library.run(call); });
}

ItemValue ProbeItem(Context &ctx, uint32_t index) {
    return Read(index, [&](auto call) { return ctx.library.runHeld(call); });
}

std::string Describe(const ItemRef &item) {
    std::string name = NameOf(item.index);
    // An item asked for by its name is shown with its index, one asked for otherwise with its
    // name; an item without a name falls back to the index.
    if (name.empty() || name == item.asked) return item.asked + " (index " + std::to_string(item.index) + ")";
    return item.asked + " (" + name + ")";
}

std::string ValueTooLong(const ItemRef &item, const std::string &value) {
    // Counts bytes, not characters. A value of exactly NVKEEP_ITEM_TEXT_MAX bytes passes, as
    // Read's buffer has one byte more for the terminator.
    if (value.size() <= NVKEEP_ITEM_TEXT_MAX) return "";
    return "value too long for " + Describe(item) + ": " + std::to_string(value.size()) + " bytes, at most " +
           std::to_string(NVKEEP_ITEM_TEXT_MAX);
}

bool CacheNotLoaded(Context &ctx) {
    const NvKeepReport &report = ctx.report(Context::ReportPart::kItemCounts);
    return ctx.noCacheReason().empty() && report.nvdata.items_read == 0 && report.settings.items_read == 0;
}

const char kNotLoaded[] =
    "the shared item cache was not loaded at this boot (its first program could not read the media, "
    "e.g. it was not root); reboot the phone, whose start-up loads it as root";

// A read of a valid index into a buffer that holds every text fails, when
// the cache and its lock are there, only on a record whose checksum does not
// match: damaged, or never filled because its medium could not be read.
void ReadFailed(Context &ctx, const std::string &what, int result, std::optional<bool> *notLoaded) {
    std::string reason = ctx.lastFailureReason();
    std::vector<std::string> text = ctx.library.lastMessages();
    if (reason.empty() && result == NVKEEP_ERROR) {
        if (!*notLoaded) *notLoaded = CacheNotLoaded(ctx);  // once per command
        reason = **notLoaded ? kNotLoaded : "the stored record is damaged or was never written";
    }
    ctx.callFailedBecause(what, result, reason, text);
}

unsigned TiersWaiting(Context &ctx) {
    unsigned waiting = 0;
    // A tier's scan stops at its first waiting item, while a tier with none is read to its end.
    // Failed reads set no bit. Items waiting in tiers 0 and 2 give 1 | 4 = 5.
    for (size_t i = 0; i < 3; ++i)
        for (uint32_t index = kTiers[i].first; index < kTiers[i].last && !(waiting & (1u << i)); ++index)
            if (ProbeItem(ctx, index).result == NVKEEP_UNCOMMITTED) waiting |= 1u << i;
    return waiting;
}

void CommitFailed(Context &ctx, const std::string &what, int code) {
    std::vector<std::string> text = ctx.library.lastMessages();
    std::string reason = ctx.lastFailureReason();
    // A commit clears the waiting marks of each medium it wrote: the media
    // whose items still wait are those that failed.
    unsigned failed = reason.empty() ? TiersWaiting(ctx) : 0;
    if (failed == 0) {
        ctx.callFailedBecause(what, code, reason, text);
        return;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!(failed & (1u << i))) continue;
        ctx.callFailedBecause(what, code, std::string(kTiers[i].medium) + " could not be written", text);
        text.clear();  // the library's messages once
    }
    if (failed == 1u && ctx.report(Context::ReportPart::kFactoryArea).production_mode == 1)
        ctx.error("the factory area is in production mode: its items can no longer change; the new values wait in "
                  "the cache until the next boot");
    else
        ctx.error("the medium keeps its old values and the new ones wait in the cache, and every commit tries again; "
                  "after a power cut or a flash fault reboot the phone and commit again");
}

}  // namespace nvkeep_tool
