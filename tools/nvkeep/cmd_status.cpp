// SPDX-License-Identifier: MIT
// status: the item store at a glance, for a boot script and a support
// engineer: the library's store report (NvKeep_Report) in words or JSON,
// each degraded reason with its next step. Exit 0 sound, 1 degraded, 2
// when a part could not be checked (this user may not read it, or there is
// no item cache) and nothing was found degraded in the rest.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "items.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

constexpr int kExitNotChecked = 2;

const char *RegionOriginName(int origin) {
    switch (static_cast<NvKeepRegionOrigin>(origin)) {
    case NVKEEP_REGION_CREATED: return "created";
    case NVKEEP_REGION_ATTACHED: return "attached";
    case NVKEEP_REGION_REPLACED: return "replaced";
    case NVKEEP_REGION_REFUSED: return "refused";
    case NVKEEP_REGION_NONE: break;
    }
    return "none";
}

const char *SourceName(int state) {
    switch (static_cast<NvKeepSourceState>(state)) {
    case NVKEEP_SOURCE_SOUND: return "sound";
    case NVKEEP_SOURCE_DAMAGED: return "damaged";
    case NVKEEP_SOURCE_MISSING: return "missing";
    case NVKEEP_SOURCE_UNREADABLE: return "unreadable";
    case NVKEEP_SOURCE_NOT_PERMITTED: break;
    }
    return "not-permitted";
}

const char *CopyName(int state) {
    switch (static_cast<NvKeepCopyState>(state)) {
    case NVKEEP_COPY_WHOLE: return "whole";
    case NVKEEP_COPY_DAMAGED_RECORDS: return "damaged-records";
    case NVKEEP_COPY_RAW_DAMAGED: return "raw-damaged";
    case NVKEEP_COPY_ECC_FAILURE: return "ecc-failure";
    case NVKEEP_COPY_UNREADABLE: return "unreadable";
    case NVKEEP_COPY_ERASED: return "erased";
    case NVKEEP_COPY_NOT_PERMITTED: break;
    }
    return "not-permitted";
}

const char *BaseName(int kind) {
    switch (static_cast<NvKeepBaseKind>(kind)) {
    case NVKEEP_BASE_WHOLE_COPY: return "whole-copy";
    case NVKEEP_BASE_COMPOSED: return "composed";
    case NVKEEP_BASE_NONE: return "none";
    case NVKEEP_BASE_UNKNOWN: break;
    }
    return "unknown";
}

const char *WriterName(int state) {
    switch (static_cast<NvKeepWriterState>(state)) {
    case NVKEEP_WRITER_FREE: return "free";
    case NVKEEP_WRITER_HELD: return "held";
    case NVKEEP_WRITER_RECOVERED: return "recovered";
    case NVKEEP_WRITER_UNKNOWN: break;
    }
    return "unknown";
}

const char *EnvName(int state) {
    switch (static_cast<NvKeepEnvState>(state)) {
    case NVKEEP_ENV_SAME: return "same";
    case NVKEEP_ENV_DIFFERS: return "differs";
    case NVKEEP_ENV_MISSING: return "missing";
    case NVKEEP_ENV_UNKNOWN: break;
    }
    return "unknown";
}

std::string Range(const NvKeepTierReport &tier) { return std::to_string(tier.first) + ".." + std::to_string(tier.end - 1); }

std::string Count(const NvKeepTierReport &tier, bool haveCache) {
    if (!haveCache) return "items unknown (no cache)";
    return std::to_string(tier.items_read) + " of " + std::to_string(tier.end - tier.first) + " items read";
}

std::string Plural(uint32_t count, const char *one) { return std::to_string(count) + " " + one + (count == 1 ? "" : "s"); }

// The lines, the degraded reasons and what could not be checked.
class Findings {
public:
    explicit Findings(Context &ctx) : ctx_(ctx) {}
    void line(const std::string &text) { lines_.push_back(text); }
    void degraded(const std::string &reason, const std::string &nextStep) {
        reasons_.push_back(reason + ": " + nextStep);
    }
    void notChecked(const std::string &what) { notChecked_.push_back(what); }
    json::Object doc;

    int finish() {
        const bool sound = reasons_.empty() && notChecked_.empty();
        const char *verdict = !reasons_.empty() ? "degraded" : !notChecked_.empty() ? "not checked" : "sound";
        const int status = !reasons_.empty() ? kExitFailed : !notChecked_.empty() ? kExitNotChecked : kExitOk;
        if (!ctx_.options.json) {
            for (const std::string &text : lines_) std::printf("%s\n", text.c_str());
            std::printf("store: %s\n", verdict);
        }
        for (const std::string &reason : reasons_) ctx_.error("degraded: " + reason);
        for (const std::string &what : notChecked_) ctx_.note("not checked: " + what);
        doc.add("sound", json::Bool(sound)).add("degraded", json::Strings(reasons_));
        doc.add("not_checked", json::Strings(notChecked_));
        if (ctx_.options.json) return ctx_.printJson(doc, sound, status);
        return status;
    }

private:
    Context &ctx_;
    std::vector<std::string> lines_;
    std::vector<std::string> reasons_;
    std::vector<std::string> notChecked_;
};

constexpr const char kNeedsRoot[] = "run nvkeep status as root";

bool ReportRegion(const NvKeepReport &report, Findings &findings) {
    const std::string problem = RegionProblem(report);
    const bool haveCache = problem.empty();
    json::Object region;
    region.add("origin", json::Str(RegionOriginName(report.region)));
    region.add("usable", json::Bool(haveCache)).add("loaded", json::Bool(report.loaded != 0));
    region.add("reason", report.region_reason[0] ? json::Str(report.region_reason) : json::Null());
    region.add("problem", haveCache ? json::Null() : json::Str(problem));
    region.add("errno", json::Num(report.region_errno));
    findings.doc.add("region", region.str());

    std::string text = "region: ";
    switch (static_cast<NvKeepRegionOrigin>(report.region)) {
    case NVKEEP_REGION_CREATED: text += "created now"; break;
    case NVKEEP_REGION_ATTACHED: text += "attached"; break;
    case NVKEEP_REGION_REPLACED:
        text += std::string("created now in place of an entry it did not trust (") + report.region_reason + ")";
        break;
    case NVKEEP_REGION_REFUSED: text += std::string("refused (") + report.region_reason + ")"; break;
    case NVKEEP_REGION_NONE: text += "none"; break;
    }
    if (!haveCache) text += "; not usable: " + problem;
    else if (!report.loaded) text += "; its load has not finished";
    findings.line(text);
    // Without a region nothing of the items can be checked.
    if (report.region_problem == NVKEEP_REGION_NOT_PERMITTED) {
        findings.notChecked("the item cache: this user may not open it (" + std::string(kNeedsRoot) +
                            " or as a member of craft)");
    } else if (!haveCache) {
        findings.notChecked("the item cache: " + problem);
    }

    json::Object lock;
    lock.add("state", json::Str(WriterName(report.writer))).add("waited_ms", json::Num(report.writer_waited_ms));
    findings.doc.add("lock", lock.str());
    switch (static_cast<NvKeepWriterState>(report.writer)) {
    case NVKEEP_WRITER_FREE: findings.line("lock: free"); break;
    case NVKEEP_WRITER_RECOVERED: findings.line("lock: recovered from a process that died holding it"); break;
    case NVKEEP_WRITER_HELD:
        findings.line("lock: held by a living process for all of " + std::to_string(report.writer_waited_ms) + " ms");
        findings.degraded("the cache lock is held by a living process (a flash request may be stuck)",
                          "run nvkeep status again; if it stays held, reboot the phone");
        break;
    case NVKEEP_WRITER_UNKNOWN: findings.line("lock: unknown (no cache)"); break;
    }
    return haveCache;
}

void ReportTier(Findings &findings, const NvKeepTierReport &tier, bool haveCache, const char *what,
                const std::string &nextStep) {
    const uint32_t items = tier.end - tier.first;
    if (haveCache && tier.items_read < items)
        findings.degraded(std::to_string(items - tier.items_read) + " of the " + std::to_string(items) + " " + what +
                              " (" + Range(tier) + ") cannot be read",
                          nextStep);
}

json::Object TierJson(const NvKeepTierReport &tier, bool haveCache) {
    json::Object out;
    out.add("first", json::Num(tier.first)).add("last", json::Num(tier.end - 1));
    out.add("items_read", haveCache ? json::Num(tier.items_read) : json::Null());
    return out;
}

void ReportNvdata(const NvKeepReport &report, Findings &findings, bool haveCache) {
    findings.doc.add("nvdata",
                     TierJson(report.nvdata, haveCache).add("file", json::Str(SourceName(report.nvdata_file))).str());
    findings.line(std::string("nvdata file: ") + SourceName(report.nvdata_file) + "; " + Count(report.nvdata, haveCache));
    switch (static_cast<NvKeepSourceState>(report.nvdata_file)) {
    case NVKEEP_SOURCE_MISSING:
        findings.degraded("the nvdata file is missing", "write the nvdata items (0..25) and commit: nvkeep set -s FILE --commit");
        break;
    case NVKEEP_SOURCE_UNREADABLE:
        findings.degraded("the nvdata file cannot be read",
                          "remove it (nvkeep clear-nvdata), then write its items and commit: nvkeep set -s FILE --commit");
        break;
    case NVKEEP_SOURCE_NOT_PERMITTED: findings.notChecked(std::string("the nvdata file (") + kNeedsRoot + ")"); break;
    case NVKEEP_SOURCE_SOUND:
    case NVKEEP_SOURCE_DAMAGED: break;
    }
    ReportTier(findings, report.nvdata, haveCache, "nvdata items",
               "write them and commit: nvkeep set NAME VALUE --commit");
}

void ReportSettings(const NvKeepReport &report, Findings &findings, bool haveCache) {
    json::Array copies;
    std::string text = "settings copies:";
    bool permitted = true;
    for (const NvKeepCopyReport &copy : report.copies) {
        json::Object entry;
        entry.add("partition", json::Num(copy.partition)).add("state", json::Str(CopyName(copy.state)));
        entry.add("damaged_records", json::Num(copy.damaged_records));
        entry.add("first_damaged", copy.damaged_records ? json::Num(copy.first_damaged) : json::Null());
        entry.add("raw_intact", json::Bool(copy.raw_intact != 0));
        copies.add(entry.str());
        std::string state = CopyName(copy.state);
        if (copy.state == NVKEEP_COPY_DAMAGED_RECORDS)
            state = Plural(copy.damaged_records, "damaged record") + " (first item " + std::to_string(copy.first_damaged) + ")";
        text += std::string(&copy == report.copies ? " " : ", ") + "partition " + std::to_string(copy.partition) + " " + state;
        if (copy.state == NVKEEP_COPY_NOT_PERMITTED) {
            permitted = false;
        } else if (copy.state != NVKEEP_COPY_WHOLE) {
            findings.degraded("the settings copy in partition " + std::to_string(copy.partition) + " is " + state,
                              "run nvkeep repair (as root)");
        }
    }
    json::Array sources;
    std::string from;
    for (uint32_t partition = 0; partition < 32; ++partition) {
        if (!((report.base_sources >> partition) & 1u)) continue;
        sources.add(json::Num(partition));
        from += (from.empty() ? "" : ", ") + std::to_string(partition);
    }
    if (report.copies_disagree) text += "; whole copies disagree";
    json::Object base;
    base.add("kind", json::Str(BaseName(report.base)));
    base.add("partition", report.base == NVKEEP_BASE_WHOLE_COPY ? json::Num(report.base_partition) : json::Null());
    base.add("sources", sources.str());
    base.add("whole_copies_disagree", json::Bool(report.copies_disagree != 0));
    findings.doc.add("settings", TierJson(report.settings, haveCache).add("copies", copies.str()).add("base", base.str()).str());
    switch (static_cast<NvKeepBaseKind>(report.base)) {
    case NVKEEP_BASE_WHOLE_COPY: text += "; a load takes partition " + std::to_string(report.base_partition); break;
    case NVKEEP_BASE_COMPOSED: text += "; a load composes the records from partitions " + from; break;
    case NVKEEP_BASE_NONE: text += "; no copy gives a record"; break;
    case NVKEEP_BASE_UNKNOWN: text += "; the base is unknown"; break;
    }
    findings.line(text + "; " + Count(report.settings, haveCache));
    if (!permitted) findings.notChecked(std::string("the settings copies (") + kNeedsRoot + ")");
    if (report.base == NVKEEP_BASE_NONE)
        findings.degraded("no settings copy gives a record (items 100..162)",
                          "write the settings items and commit: nvkeep set -s FILE --commit");
    ReportTier(findings, report.settings, haveCache, "settings items",
               "write them and commit: nvkeep set NAME VALUE --commit");
}

void ReportFactory(const NvKeepReport &report, Findings &findings, bool haveCache) {
    const char *mode = report.production_mode < 0 ? "unknown" : report.production_mode ? "on" : "off";
    json::Object factory = TierJson(report.factory, haveCache);
    factory.add("area", json::Str(SourceName(report.factory_area)));
    factory.add("damaged_records", json::Num(report.factory_damaged_records));
    factory.add("first_damaged", report.factory_damaged_records ? json::Num(report.factory_first_damaged) : json::Null());
    factory.add("production_mode", report.production_mode < 0 ? json::Null() : json::Bool(report.production_mode == 1));
    factory.add("journal", report.journal < 0 ? json::Null() : json::Bool(report.journal == 1));
    factory.add("journal_refused", report.journal < 0 ? json::Null() : json::Bool(report.journal == 2));
    findings.doc.add("factory", factory.str());
    std::string area = SourceName(report.factory_area);
    if (report.factory_area == NVKEEP_SOURCE_DAMAGED)
        area = Plural(report.factory_damaged_records, "damaged record") + " (first item " +
               std::to_string(report.factory_first_damaged) + ")";
    const char *journal = report.journal < 0 ? "block 0 journal: not permitted"
                          : report.journal == 2
                              ? "no block 0 journal; one that is not this flash's is kept in "
                                "/KelmoDir/nvdata/block0.journal.refused"
                          : report.journal ? "block 0 journal present: block 0 is being restored"
                                              : "no block 0 journal";
    findings.line("factory area: " + area + ", production mode " + mode + "; " + Count(report.factory, haveCache) +
                  "; " + journal);
    switch (static_cast<NvKeepSourceState>(report.factory_area)) {
    case NVKEEP_SOURCE_DAMAGED:
        findings.degraded("the factory area has " + area,
                          report.production_mode == 1 ? "production mode keeps them as they are: the phone needs service"
                                                      : "write them and commit: nvkeep set NAME VALUE --commit");
        break;
    case NVKEEP_SOURCE_UNREADABLE:
    case NVKEEP_SOURCE_MISSING:
        findings.degraded("the factory area (partition 0) cannot be read", "reboot; if it stays, the flash needs service");
        break;
    case NVKEEP_SOURCE_NOT_PERMITTED: findings.notChecked(std::string("the factory area (") + kNeedsRoot + ")"); break;
    case NVKEEP_SOURCE_SOUND: break;
    }
    if (report.journal == 1) findings.degraded("block 0 is being restored from its journal", "run nvkeep repair (as root)");
    ReportTier(findings, report.factory, haveCache, "factory items",
               "write them and commit: nvkeep set NAME VALUE --commit");
}

void ReportPartitions(const NvKeepReport &report, Findings &findings) {
    json::Array partitions;
    std::string refusals;
    const bool read = report.partition_table == NVKEEP_SOURCE_SOUND || report.partition_table == NVKEEP_SOURCE_DAMAGED;
    for (uint32_t number = 0; number < NVKEEP_REPORT_PARTITIONS && read; ++number) {
        const NvKeepPartitionReport &entry = report.partitions[number];
        json::Object out;
        out.add("number", json::Num(number)).add("offset", json::Num(entry.offset)).add("size", json::Num(entry.size));
        out.add("accepted", json::Bool(entry.accepted != 0));
        out.add("refused", entry.accepted ? json::Null() : json::Str(entry.refused));
        partitions.add(out.str());
        if (entry.accepted) continue;
        refusals += "; partition " + std::to_string(number) + " refused: " + entry.refused;
        findings.degraded("the partition table: partition " + std::to_string(number) + " is refused (" + entry.refused + ")",
                          "writes to it are refused until the partition table is corrected");
    }
    findings.doc.add("partition_table",
                     json::Object().add("state", json::Str(SourceName(report.partition_table))).add("partitions", partitions.str()).str());
    if (report.partition_table == NVKEEP_SOURCE_NOT_PERMITTED) {
        findings.line("partition table: not permitted");
        findings.notChecked(std::string("the partition table (") + kNeedsRoot + ")");
    } else if (!read) {
        findings.line("partition table: unreadable");
        findings.degraded("the partition table cannot be read", "reboot; if it stays, the flash needs service");
    } else {
        findings.line(refusals.empty() ? "partition table: partitions 0..8 accepted" : "partition table:" + refusals.substr(1));
    }
}

// The boot loader's copies of five factory items: a difference is told,
// not counted as degraded (the phone works; the boot loader's differs).
void ReportBootEnvironment(const NvKeepReport &report, Findings &findings) {
    json::Array variables;
    std::string differences;
    for (const NvKeepEnvReport &variable : report.boot_environment) {
        json::Object out;
        out.add("variable", json::Str(variable.variable)).add("item", json::Num(variable.item));
        out.add("state", json::Str(EnvName(variable.state)));
        out.add("value", variable.state == NVKEEP_ENV_MISSING ? json::Null() : json::Str(variable.value));
        out.add("item_value", variable.state == NVKEEP_ENV_UNKNOWN ? json::Null() : json::Str(variable.item_value));
        variables.add(out.str());
        if (variable.state == NVKEEP_ENV_DIFFERS)
            differences += std::string("; ") + variable.variable + "=" + variable.value + " but item " +
                           std::to_string(variable.item) + " holds " + variable.item_value;
    }
    findings.doc.add("boot_environment", json::Object()
                                             .add("read", json::Bool(report.boot_environment_read != 0))
                                             .add("variables", variables.str())
                                             .str());
    if (!report.boot_environment_read) findings.line("boot environment: the environment tool failed");
    else if (differences.empty()) findings.line("boot environment: matches the factory items");
    else findings.line("boot environment: differs from the factory items" + differences);
}

}  // namespace

int CmdStatus(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("status takes no arguments");
    const NvKeepReport &report = ctx.report();
    Findings findings(ctx);
    const bool haveCache = ReportRegion(report, findings);
    ReportNvdata(report, findings, haveCache);
    ReportSettings(report, findings, haveCache);
    ReportFactory(report, findings, haveCache);
    ReportPartitions(report, findings);
    findings.doc.add("swapping", json::Bool(report.swapping != 0));
    findings.line(std::string("swapping flag: ") + (report.swapping ? "set" : "clear"));
    ReportBootEnvironment(report, findings);
    if (haveCache && CacheNotLoaded(ctx)) findings.degraded(kNotLoaded, "reboot the phone");
    return findings.finish();
}

}  // namespace nvkeep_tool
