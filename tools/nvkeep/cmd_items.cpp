// SPDX-License-Identifier: MIT
// get, set, commit, list, clear-nvdata, clear-kelmofs.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "escape.h"
#include "commands.h"
#include "image_check.h"
#include "nvkeep.h"
#include "parse.h"

namespace nvkeep_tool {

namespace {

constexpr uint32_t kOperationalMode = 292;  // NVKEEP_OPERATIONAL_MODE
constexpr uint32_t kFactoryFirst = 200;
// set -s reads no more: a longer file is no item list (and /dev/zero never ends).
constexpr size_t kScriptLimit = 1048576;

struct ItemValue {
    int result = -1;  // NvKeep_Read: 0 committed, 1 not committed, <0 failed
    std::string text;
};

ItemValue ReadItem(Context &ctx, uint32_t index) {
    char buffer[NVKEEP_ITEM_TEXT_MAX + 1] = {};
    ItemValue value;
    value.result = ctx.library.run([&] { return NvKeep_Read(index, buffer, sizeof buffer); });
    if (value.result >= 0) value.text.assign(buffer, strnlen(buffer, sizeof buffer));
    return value;
}

std::string Describe(const ItemRef &item) {
    std::string name = NameOf(item.index);
    if (name.empty() || name == item.asked) return item.asked + " (index " + std::to_string(item.index) + ")";
    return item.asked + " (" + name + ")";
}

json::Object ItemJson(uint32_t index, const std::string &name, const ItemValue &value) {
    json::Object item;
    item.add("index", json::Num(index)).add("name", name.empty() ? json::Null() : json::Str(name));
    item.add("readable", json::Bool(value.result >= 0));
    item.add("value", value.result >= 0 ? json::Str(value.text) : json::Null());
    item.add("committed", value.result >= 0 ? json::Bool(value.result == 0) : json::Null());
    return item;
}

// The factory area refuses commits once the phone is in production mode.
// The library decides that from the flash copy of item 292 (never the
// cache's): open only when it is a sound record whose text starts with '0'.
// The tool reads the same bytes with the same rule, so a value that would
// never reach the flash is refused before anything changes; a flash that
// cannot be read counts as production mode, as it does for the library.
constexpr uint32_t kFactoryAreaOffset = 65536;

uint32_t RecordChecksum(const uint8_t *text) {
    uint32_t crc = 0xFFFFFFFFu;  // CRC-32, reflected, no final complement
    for (size_t i = 0; i < NVKEEP_ITEM_TEXT_MAX + 1; ++i) {
        crc ^= text[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

bool InProductionMode(Context &ctx) {
    std::vector<uint8_t> block(kEraseBlock);
    int result = ctx.library.run([&] { return Flash_Partition_Read(0, block.data(), kEraseBlock); });
    if (result != 0) return true;
    const uint8_t *record = block.data() + kFactoryAreaOffset + (kOperationalMode - kFactoryFirst) * 32;
    uint32_t stored = uint32_t(record[28]) | uint32_t(record[29]) << 8 | uint32_t(record[30]) << 16 | uint32_t(record[31]) << 24;
    return stored != RecordChecksum(record) || record[0] != '0';
}

// Whether every tier's first item fails to read: then the cache was never
// filled at this boot (its first program could not load it), and no record
// is damaged.
bool CacheNotLoaded(Context &ctx) {
    for (uint32_t index : {0u, 100u, 200u})
        if (ReadItem(ctx, index).result >= 0) return false;
    return true;
}

// Asked at most once per command: each asking adds the library's lines of three reads.
bool CacheNotLoadedOnce(Context &ctx, std::optional<bool> *known) {
    if (!*known) *known = CacheNotLoaded(ctx);
    return **known;
}

const char kNotLoaded[] =
    "the shared item cache was not loaded at this boot (its first program could not read the media, "
    "e.g. it was not root); reboot the phone, whose start-up loads it as root";

// A read of a valid index into a buffer that holds every text fails, when
// the cache and its lock are there, only on a record whose checksum does not
// match: damaged, or never filled because its medium could not be read.
void ReadFailed(Context &ctx, const std::string &what, int result, std::optional<bool> *notLoaded) {
    std::string reason = ctx.lastFailureReason();
    std::string text = ctx.library.lastMessages();
    if (reason.empty() && result == NVKEEP_ERROR)
        reason = CacheNotLoadedOnce(ctx, notLoaded) ? kNotLoaded : "the stored record is damaged or was never written";
    ctx.callFailedBecause(what, result, reason, text);
}

// The name under which --shell prints an item.
std::string ShellNameOf(const ItemRef &item) {
    if (ShellName(item.asked)) return item.asked;
    std::string name = NameOf(item.index);
    return name.empty() ? "ITEM_" + std::to_string(item.index) : name;
}

struct Change {
    ItemRef item;
    std::string value;
};

// Lines of a set -s file: "NAME VALUE" or "NAME=VALUE"; blank lines and
// lines starting with # skipped. Each bad line is reported; false if any.
bool ParseScript(Context &ctx, const std::string &source, const std::string &text, std::vector<Change> *changes) {
    bool ok = true;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string where = source + " line " + std::to_string(number) + ": ";
        size_t split = line.find_first_of(" \t=", first);
        std::string name = line.substr(first, split == std::string::npos ? std::string::npos : split - first);
        if (split == std::string::npos) {
            ctx.error(where + "no value for " + name + " (write " + name + "= for the empty text)");
            ok = false;
            continue;
        }
        std::string value = line[split] == '=' ? line.substr(split + 1) : line.substr(line.find_first_not_of(" \t", split) == std::string::npos ? line.size() : line.find_first_not_of(" \t", split));
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(name, &problem);
        if (!item) {
            ctx.error(where + problem);
            ok = false;
        } else if (value.size() > NVKEEP_ITEM_TEXT_MAX) {
            ctx.error(where + "value too long for " + Describe(*item) + ": " + std::to_string(value.size()) +
                      " characters, at most " + std::to_string(NVKEEP_ITEM_TEXT_MAX));
            ok = false;
        } else {
            changes->push_back({*item, value});
        }
    }
    return ok;
}

}  // namespace

int CmdGet(Context &ctx) {
    if (ctx.args.empty()) return ctx.badInput("no item given");
    if (ctx.options.bare && ctx.args.size() != 1) return ctx.badInput("-n takes exactly one item");

    int status = kExitOk;
    json::Array items;
    std::optional<bool> notLoaded;
    for (const std::string &argument : ctx.args) {
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(argument, &problem);
        if (!item) {
            ctx.error(problem);
            status = kExitBadInput;
            continue;
        }
        ItemValue value = ReadItem(ctx, item->index);
        if (value.result < 0) {
            ReadFailed(ctx, "reading " + Describe(*item), value.result, &notLoaded);
            if (status == kExitOk) status = kExitFailed;
        } else if (!ctx.options.json) {
            if (ctx.options.bare)
                std::printf("%s\n", value.text.c_str());
            else if (ctx.options.shell)
                std::printf("%s=%s\n", ShellNameOf(*item).c_str(), ShellQuote(value.text).c_str());
            else
                std::printf("%s=%s\n", item->asked.c_str(), Printable(value.text).c_str());
        }
        items.add(ItemJson(item->index, NameOf(item->index), value).add("item", json::Str(argument)).str());
    }
    if (ctx.options.json) ctx.printJson(json::Object().add("items", items.str()), status == kExitOk, status);
    return status;
}

int CmdList(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("list takes no arguments");
    bool allRead = true;
    json::Array items;
    for (const CatalogueRow &row : Catalogue()) {
        ItemValue value = ReadItem(ctx, row.index);
        if (value.result < 0) allRead = false;
        if (ctx.options.json) {
            items.add(ItemJson(row.index, row.name, value).str());
        } else if (ctx.options.shell) {
            if (value.result < 0)
                std::printf("# %s: unreadable\n", row.name.c_str());
            else
                std::printf("%s=%s\n", row.name.c_str(), ShellQuote(value.text).c_str());
        } else if (value.result < 0) {
            std::printf("%3u %s [unreadable]\n", row.index, row.name.c_str());
        } else {
            std::printf("%3u %s=%s%s\n", row.index, row.name.c_str(), Printable(value.text).c_str(),
                        value.result == 1 ? " [not committed]" : "");
        }
    }
    if (!allRead && CacheNotLoaded(ctx)) ctx.error(kNotLoaded);
    // Unreadable items are part of the listing, not a failure of it.
    if (ctx.options.json) return ctx.printJson(json::Object().add("items", items.str()).add("all_readable", json::Bool(allRead)), true);
    return kExitOk;
}

int CmdSet(Context &ctx) {
    std::vector<Change> changes;
    bool fromScript = !ctx.options.script.empty();
    if (fromScript) {
        if (!ctx.args.empty()) return ctx.badInput("set -s takes no items on the command line");
        std::string source = ctx.options.script == "-" ? "standard input" : ctx.options.script;
        std::vector<uint8_t> bytes;
        if (!ReadFile(ctx.options.script, &bytes, kScriptLimit)) return ctx.badInput("cannot read " + source + ": " + std::strerror(errno));
        if (bytes.size() > kScriptLimit)
            return ctx.badInput(source + " is larger than " + std::to_string(kScriptLimit) + " bytes; nothing was changed");
        std::string text(bytes.begin(), bytes.end());
        if (!ParseScript(ctx, source, text, &changes)) return ctx.badInput("nothing was changed");
    } else {
        if (ctx.args.empty() || ctx.args.size() % 2 != 0) return ctx.badInput("set takes pairs of item and value");
        for (size_t i = 0; i < ctx.args.size(); i += 2) {
            std::string problem;
            std::optional<ItemRef> item = ResolveItem(ctx.args[i], &problem);
            if (!item) return ctx.badInput(problem + "; nothing was changed");
            const std::string &value = ctx.args[i + 1];
            if (value.size() > NVKEEP_ITEM_TEXT_MAX)
                return ctx.badInput("value too long for " + Describe(*item) + ": " + std::to_string(value.size()) +
                                    " characters, at most " + std::to_string(NVKEEP_ITEM_TEXT_MAX) + "; nothing was changed");
            changes.push_back({*item, value});
        }
    }
    bool touchesFactory = false;
    for (const Change &change : changes) touchesFactory = touchesFactory || change.item.index >= kFactoryFirst;
    if (!IsRoot()) return ctx.refuse("not root: writing items needs the effective user root");
    if (touchesFactory && InProductionMode(ctx))
        return ctx.refuse("production mode: the factory items (200..296) can no longer be changed");
    bool commit = ctx.options.commit || fromScript;

    if (ctx.options.dryRun) {
        json::Array planned;
        for (const Change &change : changes) {
            // An item given by number is shown by its name; a name as the user wrote it, since some
            // indexes have two.
            const std::string &asked = change.item.asked;
            std::string name = std::isdigit(static_cast<unsigned char>(asked[0])) ? NameOf(change.item.index) : asked;
            if (!ctx.options.json)
                std::printf("%s=%s\n", name.empty() ? asked.c_str() : name.c_str(), Printable(change.value).c_str());
            planned.add(json::Object().add("index", json::Num(change.item.index)).add("value", json::Str(change.value)).str());
        }
        if (ctx.options.json)
            return ctx.printJson(json::Object().add("would_write", planned.str()).add("would_commit", json::Bool(commit)), true);
        return kExitOk;
    }

    json::Array written;
    for (const Change &change : changes) {
        int result = ctx.library.run([&] { return NvKeep_Write(change.item.index, change.value.c_str()); });
        if (result != 0) {
            ctx.callFailed("writing " + Describe(change.item), result);
            if (!written.empty()) ctx.error("the items written before it wait in the cache, not committed");
            return ctx.options.json ? ctx.printJson(json::Object().add("written", written.str()).add("committed", json::Bool(false)), false)
                                    : kExitFailed;
        }
        written.add(json::Num(change.item.index));
    }
    bool committed = false;
    if (commit) {
        int result = ctx.library.run([] { return NvKeep_Commit(); });
        if (result != 0) {
            ctx.callFailed("commit", result);
            ctx.error("the new values wait in the cache, not committed");
        } else {
            committed = true;
        }
    }
    bool ok = !commit || committed;
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("written", written.str()).add("committed", json::Bool(committed)), ok);
    return ok ? kExitOk : kExitFailed;
}

int CmdCommit(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("commit takes no arguments");
    int result = ctx.library.run([] { return NvKeep_Commit(); });
    if (result != 0) ctx.callFailed("commit", result);
    return ctx.finish(result == 0);
}

int CmdClearNvdata(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("clear-nvdata takes no arguments");
    int result = ctx.library.run([] { return NvKeep_Clear_Nvdata(); });
    if (result != 0) ctx.callFailed("removing the nvdata file", result);
    return ctx.finish(result == 0);
}

int CmdClearKelmoFs(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("clear-kelmofs takes no arguments");
    if (!IsRoot()) return ctx.refuse("not root: writing items needs the effective user root");
    int result = ctx.library.run([] { return NvKeep_Clear_KelmoFS(); });
    if (result != 0) ctx.callFailed("requesting the rebuild of the Kelmo file system", result);
    return ctx.finish(result == 0);
}

}  // namespace nvkeep_tool
