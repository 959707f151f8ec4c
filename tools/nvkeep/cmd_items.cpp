// get, set, commit, list, clear-nvdata, clear-kelmofs.
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "commands.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

constexpr uint32_t kOperationalMode = 292;  // NVKEEP_OPERATIONAL_MODE
constexpr uint32_t kFactoryFirst = 200;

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

// For a listing meant for people: control bytes shown as escapes, so that
// every item stays on its line.
std::string Printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The factory area refuses commits once the phone is in production mode,
// which its item 292 records. A value that would never reach the flash is
// refused before anything changes. When item 292 itself waits uncommitted
// in the cache, the flash's copy is unknown here and the commit decides.
bool InProductionMode(Context &ctx) {
    ItemValue mode = ReadItem(ctx, kOperationalMode);
    if (mode.result == 1) return false;
    return mode.result < 0 || mode.text.empty() || mode.text[0] != '0';
}

}  // namespace

int CmdGet(Context &ctx) {
    if (ctx.args.empty()) return ctx.badInput("no item given");
    if (ctx.options.bare && ctx.args.size() != 1) return ctx.badInput("-n takes exactly one item");

    int status = kExitOk;
    json::Array items;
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
            ctx.callFailed("reading " + Describe(*item), value.result);
            if (status == kExitOk) status = kExitFailed;
        } else if (!ctx.options.json) {
            if (ctx.options.bare)
                std::printf("%s\n", value.text.c_str());
            else
                std::printf("%s=%s\n", item->asked.c_str(), value.text.c_str());
        }
        items.add(ItemJson(item->index, NameOf(item->index), value).add("item", json::Str(argument)).str());
    }
    if (ctx.options.json) ctx.printJson(json::Object().add("items", items.str()), status == kExitOk);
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
        } else if (value.result < 0) {
            std::printf("%3u %s [unreadable]\n", row.index, row.name.c_str());
        } else {
            std::printf("%3u %s=%s%s\n", row.index, row.name.c_str(), Printable(value.text).c_str(),
                        value.result == 1 ? " [not committed]" : "");
        }
    }
    // Unreadable items are part of the listing, not a failure of it.
    if (ctx.options.json) return ctx.printJson(json::Object().add("items", items.str()).add("all_readable", json::Bool(allRead)), true);
    return kExitOk;
}

int CmdSet(Context &ctx) {
    if (ctx.args.empty() || ctx.args.size() % 2 != 0)
        return ctx.badInput("set takes pairs of item and value");

    struct Change {
        ItemRef item;
        std::string value;
    };
    std::vector<Change> changes;
    bool touchesFactory = false;
    for (size_t i = 0; i < ctx.args.size(); i += 2) {
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(ctx.args[i], &problem);
        if (!item) return ctx.badInput(problem + "; nothing was changed");
        const std::string &value = ctx.args[i + 1];
        if (value.size() > NVKEEP_ITEM_TEXT_MAX)
            return ctx.badInput("value too long for " + Describe(*item) + ": " + std::to_string(value.size()) +
                                " characters, at most " + std::to_string(NVKEEP_ITEM_TEXT_MAX) + "; nothing was changed");
        if (item->index >= kFactoryFirst) touchesFactory = true;
        changes.push_back({*item, value});
    }
    if (!IsRoot()) {
        ctx.error("not root: writing items needs the effective user root; nothing was changed");
        return ctx.finish(false);
    }
    if (touchesFactory && InProductionMode(ctx)) {
        ctx.error("production mode: the factory items (200..296) can no longer be changed; nothing was changed");
        return ctx.finish(false);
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
    if (ctx.options.commit) {
        int result = ctx.library.run([] { return NvKeep_Commit(); });
        if (result != 0) {
            ctx.callFailed("commit", result);
            ctx.error("the new values wait in the cache, not committed");
        } else {
            committed = true;
        }
    }
    bool ok = !ctx.options.commit || committed;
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
    if (!IsRoot()) {
        ctx.error("not root: writing items needs the effective user root; nothing was changed");
        return ctx.finish(false);
    }
    int result = ctx.library.run([] { return NvKeep_Clear_KelmoFS(); });
    if (result != 0) ctx.callFailed("requesting the rebuild of the Kelmo file system", result);
    return ctx.finish(result == 0);
}

}  // namespace nvkeep_tool
