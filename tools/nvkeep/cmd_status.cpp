// SPDX-License-Identifier: MIT
// status: the item store at a glance, for a boot script and a support
// engineer. Everything is learnt from the library's exported calls (and
// their messages), the flash blocks they read, and the files on the phone;
// the lock only by how long an item read waits for it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "items.h"
#include "nvkeep.h"
#include "parse.h"
#include "partition_table.h"
#include "store_check.h"

namespace nvkeep_tool {

namespace {

constexpr const char kRegionPath[] = "/dev/shm/libnvkeep_cache";
constexpr const char kNvdataPath[] = "/KelmoDir/nvdata/EEPROM.dat";
constexpr const char kJournalPath[] = "/KelmoDir/nvdata/block0.journal";
constexpr uint32_t kNvdataItems = format::kNvdataLast - format::kNvdataFirst;        // 26
constexpr uint32_t kSettingsItems = format::kSettingsLast - format::kSettingsFirst;  // 63
constexpr uint32_t kFactoryItems = format::kFactoryLast - format::kFactoryFirst;     // 97

std::string Range(uint32_t first, uint32_t last) { return std::to_string(first) + ".." + std::to_string(last - 1); }

bool gRegionExistedBeforeLoad = false;

struct Read {
    int result;
    std::string text;  // the library's messages of the read
};

Read ReadPartitionHeld(Context &ctx, uint32_t partition, std::vector<uint8_t> *block) {
    block->assign(format::kEraseBlockSize, 0);
    int result = ctx.library.runHeld([&] { return Flash_Partition_Read(partition, block->data(), format::kEraseBlockSize); });
    return {result, ctx.library.lastMessages()};
}

// How many items of [first, last) the cache serves; -1 without a cache.
int ItemsRead(Context &ctx, bool haveCache, uint32_t first, uint32_t last) {
    if (!haveCache) return -1;
    int count = 0;
    for (uint32_t index = first; index < last; ++index) count += ProbeItem(ctx, index).result >= 0;
    return count;
}

std::string Count(int read, uint32_t of) {
    return read < 0 ? "items unknown (no cache)" : std::to_string(read) + " of " + std::to_string(of) + " items read";
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

class Report {
public:
    explicit Report(Context &ctx) : ctx_(ctx) {}
    void line(const std::string &text) { lines_.push_back(text); }
    void degraded(const std::string &reason) { reasons_.push_back(reason); }
    json::Object doc;

    int finish() {
        bool sound = reasons_.empty();
        if (!ctx_.options.json) {
            for (const std::string &text : lines_) std::printf("%s\n", text.c_str());
            std::printf("store: %s\n", sound ? "sound" : "degraded");
        }
        for (const std::string &reason : reasons_) ctx_.error("degraded: " + reason);
        doc.add("sound", json::Bool(sound)).add("degraded", json::Strings(reasons_));
        if (ctx_.options.json) return ctx_.printJson(doc, sound);
        return sound ? kExitOk : kExitFailed;
    }

private:
    Context &ctx_;
    std::vector<std::string> lines_;
    std::vector<std::string> reasons_;
};

// The region and the lock; whether this process has a cache.
bool CheckRegion(Context &ctx, Report &report) {
    auto started = std::chrono::steady_clock::now();
    ProbeItem(ctx, 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bool haveCache = !ctx.library.lastMentioned("No cache\n");
    bool lockHeld = ctx.library.lastMentioned("waiting for the cache lock");

    struct stat region;
    bool exists = stat(kRegionPath, &region) == 0;
    bool refused = ctx.library.loadMessages().find("Refusing /libnvkeep_cache: ") != std::string::npos;
    // Root removes an entry it does not trust and creates the region anew.
    const std::string &load = ctx.library.loadMessages();
    const std::string kRemoving = "Removing /libnvkeep_cache: ";
    const size_t removing = load.find(kRemoving);
    const std::string replaced =
        removing == std::string::npos
            ? ""
            : load.substr(removing + kRemoving.size(), load.find('\n', removing) - removing - kRemoving.size());
    const char *state = haveCache ? (gRegionExistedBeforeLoad && replaced.empty() ? "attached" : "created")
                        : refused  ? "refused"
                        : exists && !gRegionExistedBeforeLoad ? "created"
                                                              : "unavailable";
    std::string reason = haveCache ? "" : !ctx.loadFailure.empty() ? ctx.loadFailure : "the library has no item cache in this process";
    json::Object info;
    info.add("state", json::Str(state)).add("usable", json::Bool(haveCache));
    info.add("reason", reason.empty() ? json::Null() : json::Str(reason));
    info.add("replaced", replaced.empty() ? json::Null() : json::Str(replaced));
    std::string text = std::string("region: ") + (std::strcmp(state, "created") == 0 ? "created now" : state);
    if (!replaced.empty()) text += " in place of an entry it did not trust (" + replaced + ")";
    if (exists) {
        const group *owner = getgrgid(region.st_gid);
        std::string groupName = owner ? owner->gr_name : "";
        info.add("owner", json::Num(region.st_uid)).add("group", json::Num(region.st_gid));
        info.add("group_name", groupName.empty() ? json::Null() : json::Str(groupName));
        info.add("mode", json::Str(Octal(region.st_mode))).add("size", json::Num(region.st_size));
        text += "; owner " + std::to_string(region.st_uid) + ", group " +
                (groupName.empty() ? "" : groupName + " ") + "(" + std::to_string(region.st_gid) + "), mode " +
                Octal(region.st_mode) + ", " + std::to_string(region.st_size) + " bytes";
    } else {
        text += "; " + std::string(kRegionPath) + " does not exist";
    }
    if (!haveCache) {
        text += "; not usable: " + reason;
        report.degraded("the item cache: " + reason);
    }
    report.line(text);
    report.doc.add("region", info.str());

    json::Object lock;
    std::string seconds = std::to_string(static_cast<int>(waited + 0.5));
    if (!haveCache) {
        lock.add("state", json::Null());
        report.line("lock: unknown (no cache)");
    } else if (lockHeld) {
        lock.add("state", json::Str("held"));
        report.line("lock: held; an item read could not take it in " + seconds + " s");
        report.degraded("the cache lock is held and was not released in " + seconds +
                        " s: a living process holds it (a flash request may be stuck)");
    } else if (waited >= 1) {
        lock.add("state", json::Str("waited"));
        report.line("lock: free after " + seconds + " s (a load or a commit held it)");
    } else {
        lock.add("state", json::Str("free"));
        report.line("lock: free");
    }
    lock.add("waited_seconds", json::Num(static_cast<int64_t>(waited + 0.5)));
    report.doc.add("lock", lock.str());
    return haveCache;
}

void CheckNvdata(Context &ctx, Report &report, bool haveCache) {
    struct stat file;
    bool present = stat(kNvdataPath, &file) == 0;
    int error = present ? 0 : errno;
    bool readable = false;
    if (present) {
        std::vector<uint8_t> start;
        readable = ReadFile(kNvdataPath, &start, 0);  // its first chunk is enough
        if (!readable) error = errno;
    }
    int itemsRead = ItemsRead(ctx, haveCache, format::kNvdataFirst, format::kNvdataLast);
    report.doc.add("nvdata", json::Object()
                                 .add("path", json::Str(kNvdataPath))
                                 .add("present", json::Bool(present))
                                 .add("readable", json::Bool(readable))
                                 .add("items_read", itemsRead < 0 ? json::Null() : json::Num(itemsRead))
                                 .add("items", json::Num(kNvdataItems))
                                 .str());
    report.line(std::string("nvdata file: ") + (!present ? "missing" : readable ? "present, readable" : "present, unreadable") +
                (error ? std::string(" (") + std::strerror(error) + ")" : "") + "; " + Count(itemsRead, kNvdataItems));
    if (!present) report.degraded(std::string("the nvdata file ") + kNvdataPath + " is missing");
    else if (!readable) report.degraded(std::string("the nvdata file ") + kNvdataPath + " cannot be read: " + std::strerror(error));
    if (itemsRead >= 0 && static_cast<uint32_t>(itemsRead) < kNvdataItems)
        report.degraded(std::to_string(kNvdataItems - itemsRead) + " of the " + std::to_string(kNvdataItems) + " nvdata items (" +
                        Range(format::kNvdataFirst, format::kNvdataLast) + ") cannot be read");
}

void CheckSettings(Context &ctx, Report &report, bool haveCache) {
    json::Array copies;
    int readable = -1;
    std::string text = "settings copies:";
    std::vector<uint8_t> blocks[format::kSettingsCopies];
    const uint8_t *wholeCopies[format::kSettingsCopies] = {};
    for (uint32_t partition : format::kSettingsPartitions) {
        std::vector<uint8_t> &block = blocks[partition - format::kSettingsPartitions[0]];
        Read read = ReadPartitionHeld(ctx, partition, &block);
        const char *state = read.result == 0 && SettingsCopyWhole(block.data())               ? "whole"
                            : read.result == 0 || read.result == NVKEEP_FLASH_BAD_RECORD      ? "torn"
                            : read.text.find("uncorrectable ECC error") != std::string::npos ? "ecc-failed"
                                                                                              : "unreadable";
        if (read.result == 0 && readable < 0) readable = static_cast<int>(partition);
        if (std::strcmp(state, "whole") == 0) wholeCopies[partition - format::kSettingsPartitions[0]] = block.data();
        if (std::strcmp(state, "whole") != 0)
            report.degraded("the settings copy in partition " + std::to_string(partition) + " is " + state);
        copies.add(json::Object().add("partition", json::Num(partition)).add("state", json::Str(state)).str());
        text += std::string(partition == format::kSettingsPartitions[0] ? " " : ", ") + "partition " + std::to_string(partition) + " " + state;
    }
    // A load takes the whole copy the library's rule names, else the first that reads.
    bool disagree = false;
    const int taken = format::SettingsCopyTaken(wholeCopies, &disagree);
    const int whole = taken < 0 ? -1 : static_cast<int>(format::kSettingsPartitions[taken]);
    int loaded = whole >= 0 ? whole : readable;
    // Normal after a commit (it writes two copies); said, not degraded.
    if (disagree) text += "; whole copies disagree";
    int read = ItemsRead(ctx, haveCache, format::kSettingsFirst, format::kSettingsLast);
    report.doc.add("settings", json::Object()
                                   .add("copies", copies.str())
                                   .add("loaded_from", loaded < 0 ? json::Null() : json::Num(loaded))
                                   .add("items_read", read < 0 ? json::Null() : json::Num(read))
                                   .add("items", json::Num(kSettingsItems))
                                   .str());
    text += loaded < 0 ? "; no copy can be loaded" : "; a load takes partition " + std::to_string(loaded);
    const std::string items = Range(format::kSettingsFirst, format::kSettingsLast);
    report.line(text + "; " + Count(read, kSettingsItems));
    if (loaded < 0) report.degraded("no settings copy can be loaded (items " + items + ")");
    if (read >= 0 && static_cast<uint32_t>(read) < kSettingsItems)
        report.degraded(std::to_string(kSettingsItems - read) + " of the " + std::to_string(kSettingsItems) + " settings items (" +
                        items + ") cannot be read");
}

void CheckFactory(Context &ctx, Report &report, bool haveCache) {
    std::vector<uint8_t> block;
    Read read = ReadPartitionHeld(ctx, format::kFactoryPartition, &block);
    bool readable = read.result == 0;
    bool sound = readable && FactoryRecordsSound(block.data());
    bool production = !readable || ProductionModeByRecord(block.data());
    struct stat journal;
    bool restoring = stat(kJournalPath, &journal) == 0;
    int items = ItemsRead(ctx, haveCache, format::kFactoryFirst, format::kFactoryLast);
    report.doc.add("factory", json::Object()
                                  .add("readable", json::Bool(readable))
                                  .add("sound", json::Bool(sound))
                                  .add("production_mode", readable ? json::Bool(production) : json::Null())
                                  .add("journal", json::Bool(restoring))
                                  .add("items_read", items < 0 ? json::Null() : json::Num(items))
                                  .add("items", json::Num(kFactoryItems))
                                  .str());
    report.line(std::string("factory area: ") + (!readable ? "unreadable" : sound ? "sound" : "damaged records") +
                ", production mode " + (!readable ? "unknown" : production ? "on" : "off") + "; " + Count(items, kFactoryItems) +
                "; " + (restoring ? std::string(kJournalPath) + " present: block 0 is being restored" : "no block 0 journal"));
    if (!readable) report.degraded("the factory area (partition 0) cannot be read");
    else if (!sound) report.degraded("the factory area has damaged records");
    if (items >= 0 && static_cast<uint32_t>(items) < kFactoryItems)
        report.degraded(std::to_string(kFactoryItems - items) + " of the " + std::to_string(kFactoryItems) + " factory items (" +
                        Range(format::kFactoryFirst, format::kFactoryLast) + ") cannot be read");
    if (restoring) report.degraded(std::string("block 0 is being restored: ") + kJournalPath + " is present");
}

// The table's verdicts are the partition layer's own check, by the table's
// bytes: reads follow any table, writes refuse an entry whose erase would
// leave it.
void CheckPartitions(Context &ctx, Report &report) {
    PartitionEntry table[NVKEEP_PARTITION_COUNT] = {};
    int result = ctx.library.runHeld([&] { return kelmo_get_partition_table(table); });
    nvkeep::EntryVerdict verdicts[nvkeep::kAccessedPartitions];
    nvkeep::CheckPartitionTable(reinterpret_cast<const uint8_t *>(table), sizeof table, verdicts);
    json::Array partitions;
    std::string refusals;
    for (uint32_t partition = 0; partition < nvkeep::kAccessedPartitions && result == 0; ++partition) {
        char reason[48];
        nvkeep::DescribeEntryProblem(verdicts[partition], reason, sizeof reason);
        const std::string refused = reason;
        json::Object entry;
        entry.add("number", json::Num(partition)).add("offset", json::Num(table[partition].offset));
        entry.add("size", json::Num(table[partition].size)).add("accepted", json::Bool(refused.empty()));
        entry.add("refused", refused.empty() ? json::Null() : json::Str(refused));
        partitions.add(entry.str());
        if (!refused.empty()) {
            refusals += "; partition " + std::to_string(partition) + " refused: " + refused;
            report.degraded("the partition table: partition " + std::to_string(partition) + " is refused (" + refused + ")");
        }
    }
    report.doc.add("partition_table", json::Object().add("readable", json::Bool(result == 0)).add("partitions", partitions.str()).str());
    if (result != 0) {
        report.line("partition table: unreadable");
        report.degraded("the partition table cannot be read");
    } else {
        report.line(refusals.empty() ? "partition table: partitions 0..8 accepted" : "partition table:" + refusals.substr(1));
    }
}

void CheckBootEnvironment(Context &ctx, Report &report, bool haveCache) {
    const std::string &text = ctx.library.loadMessages();
    const char *state;
    std::string detail;
    // An entry that was there before this process, but refused or not
    // usable, was loaded by nobody.
    if (gRegionExistedBeforeLoad && haveCache) {
        state = "earlier";
        detail = "by the program that loaded the cache";
    } else if (text.find(" in ubootenv): ") != std::string::npos) {
        state = "failed";
        detail = "/sbin/fw_printenv failed (see the library's messages)";
        report.degraded("the boot environment import failed: /sbin/fw_printenv failed");
    } else if (haveCache || text.find(" in nvdata): ") != std::string::npos) {
        // The load reads every medium whatever the others gave: after a
        // failed nvdata file the import still ran.
        state = "imported";
    } else {
        state = "not run";
        detail = "no load ran";
    }
    report.doc.add("boot_environment", json::Object().add("state", json::Str(state))
                                           .add("detail", detail.empty() ? json::Null() : json::Str(detail)).str());
    report.line(std::string("boot environment: ") + state + (detail.empty() ? "" : " (" + detail + ")"));
}

}  // namespace

void NoteRegionBeforeLoad() { gRegionExistedBeforeLoad = access(kRegionPath, F_OK) == 0; }

int CmdStatus(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("status takes no arguments");
    Report report(ctx);
    bool haveCache = CheckRegion(ctx, report);
    CheckNvdata(ctx, report, haveCache);
    CheckSettings(ctx, report, haveCache);
    CheckFactory(ctx, report, haveCache);
    CheckPartitions(ctx, report);
    bool swapping = ctx.library.run([] { return Flash_Get_Swapping_Flag(); }) != 0;
    report.doc.add("swapping", json::Bool(swapping));
    report.line(std::string("swapping flag: ") + (swapping ? "set" : "clear"));
    CheckBootEnvironment(ctx, report, haveCache);
    if (haveCache && gRegionExistedBeforeLoad && CacheNotLoaded(ctx)) report.degraded(kNotLoaded);
    return report.finish();
}

}  // namespace nvkeep_tool
