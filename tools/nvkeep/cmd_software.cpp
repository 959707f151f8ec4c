// SPDX-License-Identifier: MIT
// versions, app-type, swap-flag: what software the phone carries.
#include <cstdio>
#include <cstring>

#include "active_pair.h"
#include "commands.h"
#include "nvkeep.h"
#include "software_files.h"

namespace nvkeep_tool {

namespace {

struct Component {
    int type;  // the library's componentType
    const char *name;
};
// CmdVersions walks these rows in order, so they fix the order of the output as well as its
// labels. Scripts may parse the names.
const Component kComponents[] = {
    {NVKEEP_COMPONENT_SINGLE_IMAGE, "single-image"},
    {NVKEEP_COMPONENT_ACTIVE_IMAGE, "active-pair-image"},
    {NVKEEP_COMPONENT_INACTIVE_IMAGE, "inactive-pair-image"},
    {NVKEEP_COMPONENT_ACTIVE_ROOTFS, "active-rootfs"},
    {NVKEEP_COMPONENT_INACTIVE_ROOTFS, "inactive-rootfs"},
    {NVKEEP_COMPONENT_APP_DATA, "application-data"},
};

// Null for any other number. CmdAppType relies on that: the library returns types and failures in
// the same int, and a result without a name here counts as a failure.
const char *AppTypeName(int type) {
    switch (type) {
    case NVKEEP_APP_SIP: return "SIP";
    case NVKEEP_APP_H323: return "H.323";
    case NVKEEP_APP_NONE: return "none";
    default: return nullptr;
    }
}

// The pair that the version queries use (the library's rule, active_pair.h).
// Empty when item 100 is unreadable or not committed (the queries then
// refuse too).
std::string EffectivePair(Context &ctx, bool swapping) {
    char text[NVKEEP_ITEM_TEXT_MAX + 1] = {};
    int result = ctx.library.run([&] { return NvKeep_Read(nvkeep::kActivePairItem, text, sizeof text); });
    if (result != 0) return "";
    const char pair = nvkeep::EffectivePairOf(text[0], swapping);
    return pair ? std::string(1, pair) : "";
}

}  // namespace

int CmdVersions(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("versions takes no arguments");
    // Remembers a failure without leaving the loop, so that one unreadable component does not hide
    // the others.
    bool allRead = true;
    json::Array components;
    for (const Component &component : kComponents) {
        // A fresh zeroed buffer in each pass keeps the text of the previous component from showing
        // up under this one.
        char version[128] = {};
        int result = ctx.library.run([&] {
            return ctx.options.raw ? Flash_GetSoftwareVersionRaw(component.type, version, sizeof version)
                                   : Flash_GetSoftwareVersion(component.type, version, sizeof version);
        });
        if (result != 0) {
            allRead = false;
            ctx.callFailed(std::string("reading the version of ") + component.name, result);
        }
        // A failed component keeps its place in both formats, as a null version in JSON and as
        // [unavailable] in text.
        if (ctx.options.json) {
            json::Object entry;
            entry.add("type", json::Num(component.type)).add("name", json::Str(component.name));
            entry.add("version", result == 0 ? json::Str(version) : json::Null());
            components.add(entry.str());
        } else if (result == 0) {
            std::printf("%d %s=%s\n", component.type, component.name, version);
        } else {
            std::printf("%d %s [unavailable]\n", component.type, component.name);
        }
    }

    bool swapping = ctx.library.run([] { return Flash_Get_Swapping_Flag(); }) != 0;
    std::string pair = EffectivePair(ctx, swapping);
    if (ctx.options.json) {
        json::Object doc;
        doc.add("components", components.str());
        // The item is text, so the digit is turned into a number: '1' - '0' is 1. Any other
        // character is passed on as a string, which keeps unexpected contents visible, and an
        // empty pair becomes null.
        doc.add("active_pair", pair.empty() ? json::Null() : pair == "0" || pair == "1" ? json::Num(pair[0] - '0') : json::Str(pair));
        doc.add("swapping", json::Bool(swapping));
        return ctx.printJson(doc, allRead);
    }
    if (pair.empty())
        std::printf("active-pair [unknown: item 100 is unreadable or not committed]\n");
    else
        std::printf("active-pair=%s\n", pair.c_str());
    std::printf("swapping=%d\n", swapping ? 1 : 0);
    return allRead ? kExitOk : kExitFailed;
}

int CmdAppType(Context &ctx) {
    std::vector<std::string> which = ctx.args;
    if (which.empty()) which = {"running", "inactive"};
    // -n prints values without names, so two of them could not be told apart. The default of both
    // names is filled in before this test, so -n without an argument is refused too.
    if (ctx.options.bare && which.size() != 1) return ctx.badInput("-n takes exactly one of running, inactive");
    // All names are checked before the first probe, so a misspelt second name does not leave a
    // half-finished answer.
    for (const std::string &name : which)
        if (name != "running" && name != "inactive") return ctx.badInput("unknown root file system \"" + name + "\" (running or inactive)");

    int status = kExitOk;
    json::Object doc;
    for (const std::string &name : which) {
        int type = name == "running" ? NVKEEP_ROOTFS_RUNNING : NVKEEP_ROOTFS_INACTIVE;
        int result = ctx.library.run([&] { return Flash_GetApplicationType(type, 0); });
        const char *application = AppTypeName(result);
        if (!application) {
            status = kExitFailed;
            ctx.callFailed("probing the " + name + " root file system", result,
                           type == NVKEEP_ROOTFS_INACTIVE ? "item 100 is unreadable or the inactive root file system cannot be mounted (needs root)" : "");
            doc.add(name, json::Null());
            // Skips the printing below: in text mode a failed probe has no line of its own on
            // stdout, while the JSON document holds null under its name.
            continue;
        }
        doc.add(name, json::Str(application));
        if (ctx.options.json) continue;
        if (ctx.options.bare)
            std::printf("%s\n", application);
        else
            std::printf("%s=%s\n", name.c_str(), application);
    }
    // The return value is not needed, since status already carries the outcome of the loop.
    if (ctx.options.json) ctx.printJson(doc, status == kExitOk);
    return status;
}

int CmdSwapFlag(Context &ctx) {
    if (ctx.args.size() > 1 || (ctx.args.size() == 1 && ctx.args[0] != "set"))
        return ctx.badInput("swap-flag takes nothing, or set");
    if (ctx.args.size() == 1) {
        int result = ctx.library.run([] { return Flash_Set_Swapping_Flag(); });
        if (result != 0) ctx.callFailed("setting the swapping flag", result, std::string("the semaphore ") + nvkeep::kSwapSemaphore + " cannot be created");
        if (ctx.options.json) return ctx.printJson(json::Object().add("swapping", json::Bool(result == 0)), result == 0);
        return result == 0 ? kExitOk : kExitFailed;
    }
    bool swapping = ctx.library.run([] { return Flash_Get_Swapping_Flag(); }) != 0;
    if (ctx.options.json) return ctx.printJson(json::Object().add("swapping", json::Bool(swapping)), true);
    if (ctx.options.bare)
        std::printf("%d\n", swapping ? 1 : 0);
    else
        std::printf("swapping=%d\n", swapping ? 1 : 0);
    return kExitOk;
}

}  // namespace nvkeep_tool
