// SPDX-License-Identifier: MIT
// repair: the library's NvKeep_Repair, and what it did in the tool's words.
#include <cstdio>
#include <string>
#include <vector>

#include "block0_journal.h"
#include "commands.h"
#include "format.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

// The settings partitions among the bits of a report field.
std::vector<uint32_t> Partitions(uint32_t bits) {
    std::vector<uint32_t> partitions;
    for (uint32_t partition : nvkeep::format::kSettingsPartitions)
        if ((bits >> partition) & 1u) partitions.push_back(partition);
    return partitions;
}

std::string PartitionList(const std::vector<uint32_t> &partitions) {
    std::string text;
    for (uint32_t partition : partitions) text += (text.empty() ? "" : ", ") + std::to_string(partition);
    return text;
}

std::string NumberArray(const std::vector<uint32_t> &numbers) {
    json::Array array;
    for (uint32_t number : numbers) array.add(json::Num(number));
    return array.str();
}

const char *Block0State(int32_t block0) {
    return block0 == NVKEEP_BLOCK0_WRITTEN_BACK ? "written back" : block0 == NVKEEP_BLOCK0_CUT ? "cut" : "whole";
}

}  // namespace

int CmdRepair(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("repair takes no arguments");
    if (!IsRoot()) return ctx.refuse("not root: the repair writes the flash and needs the effective user root");
    NvKeepRepairReport report = {};
    report.size = sizeof report;
    const int result = ctx.library.run([&] { return NvKeep_Repair(&report); });
    if (result == NVKEEP_REPAIR_ERROR) {
        ctx.callFailed("repairing the store", result);
        return ctx.finish(false);
    }
    const std::vector<uint32_t> rewritten = Partitions(report.rewritten), left = Partitions(report.notWhole);
    std::vector<std::string> degraded;
    for (uint32_t partition : left)
        degraded.push_back("the settings copy in partition " + std::to_string(partition) + " is still not whole");
    if (report.block0 == NVKEEP_BLOCK0_CUT)
        degraded.push_back(std::string("block 0 could not be written back from ") + nvkeep::kBlock0JournalPath);
    const bool sound = result == NVKEEP_REPAIR_OK;
    if (ctx.options.json) {
        json::Object doc;
        doc.add("rewritten", NumberArray(rewritten)).add("not_whole", NumberArray(left));
        doc.add("block0", json::Str(Block0State(report.block0)));
        doc.add("sound", json::Bool(sound)).add("degraded", json::Strings(degraded));
        return ctx.printJson(doc, sound);
    }
    std::printf("settings copies: %s\n",
                rewritten.empty() ? (left.empty() ? "all whole, none rewritten" : "none rewritten")
                                  : ("rewrote partition " + PartitionList(rewritten)).c_str());
    std::printf("block 0: %s\n", report.block0 == NVKEEP_BLOCK0_WRITTEN_BACK ? (std::string("written back from ") + nvkeep::kBlock0JournalPath).c_str()
                                 : report.block0 == NVKEEP_BLOCK0_CUT        ? "still read from its journal"
                                                                             : "whole");
    std::printf("store: %s\n", sound ? "sound" : "still degraded");
    for (const std::string &reason : degraded) ctx.error("degraded: " + reason);
    return sound ? kExitOk : kExitFailed;
}

}  // namespace nvkeep_tool
