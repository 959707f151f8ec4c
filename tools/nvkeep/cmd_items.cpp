// SPDX-License-Identifier: MIT
// get, set, commit, list, clear-nvdata, clear-kelmofs.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "catalogue.h"
#include "commands.h"
#include "escape.h"
#include "format.h"
#include "items.h"
#include "nvkeep.h"
#include "parse.h"
#include "value_rules.h"

namespace nvkeep_tool {

namespace {

// set -s reads no more: a longer file is no item list (and /dev/zero never ends).
constexpr size_t kScriptLimit = 1048576;

json::Object ItemJson(uint32_t index, const std::string &name, const ItemValue &value) {
    json::Object item;
    item.add("index", json::Num(index)).add("name", name.empty() ? json::Null() : json::Str(name));
    item.add("readable", json::Bool(value.result >= 0));
    item.add("value", value.result >= 0 ? json::Str(value.text) : json::Null());
    if (value.result >= 0 && !json::IsUtf8(value.text)) item.add("value_hex", json::Str(json::Hex(value.text)));
    item.add("committed", value.result >= 0 ? json::Bool(value.result == 0) : json::Null());
    return item;
}

// NAME=value as get and list print it, read back by set -s.
std::string ItemLine(const std::string &name, const ItemValue &value) {
    // The marker follows the escaped text, so ReadValue must take it off before it unescapes.
    return name + "=" + Printable(value.text) + (value.result == NVKEEP_UNCOMMITTED ? kNotCommittedMarker : "");
}

// The name under which --shell prints an item.
std::string ShellNameOf(const ItemRef &item) {
    // The name the user typed wins if a shell accepts it as a variable name. Otherwise the index
    // decides: index 12 without a name in the catalogue becomes ITEM_12, so that the output is
    // still an assignment.
    if (ShellName(item.asked)) return item.asked;
    std::string name = NameOf(item.index);
    return name.empty() ? "ITEM_" + std::to_string(item.index) : name;
}

// The name under which get prints an item: as asked, or for an index the
// item's name when it has one.
std::string ShownName(const ItemRef &item) {
    std::string name = ParseNumber(item.asked) ? NameOf(item.index) : "";
    return name.empty() ? item.asked : name;
}

// One write to be done, with the item resolved and the length of the value checked. The list of
// changes is complete before the first write and is carried out in its order, so for an item given
// twice the later value is written last.
struct Change {
    ItemRef item;
    std::string value;
};

// ---- set -s: the lines of a file ----

// A line of list: "INDEX NAME=VALUE" or "INDEX NAME [unreadable]", where
// NAME is a name of INDEX. The position of NAME, or npos.
size_t ListingName(const std::string &line, size_t first) {
    // For "200 NAME=x" with first at 0, digits becomes 3, the name starts at 4 and ends before the
    // "=".
    size_t digits = line.find_first_not_of("0123456789", first);
    // Rejects a line with no digits at the start, one made of digits to its end, and one whose
    // number is not followed by a space.
    if (digits == first || digits == std::string::npos || line[digits] != ' ') return std::string::npos;
    std::optional<uint32_t> index = ParseNumber(line.substr(first, digits - first));
    size_t name = digits + 1;
    // A readable item's name ends at "=", an unreadable one's at the space before the bracket.
    size_t end = line.find_first_of(" =", name);
    if (!index || end == std::string::npos) return std::string::npos;
    // Index and name must belong to the same row, which keeps plain "NAME VALUE" lines apart from
    // listings. In "5 a=b", unless "a" is a name of index 5, npos is returned and ParseScript
    // takes the line as item 5 with the value "a=b".
    for (const CatalogueRow &row : Catalogue())
        if (row.index == *index && line.compare(name, end - name, row.name) == 0 && row.name.size() == end - name)
            return name;
    return std::string::npos;
}

// A value as get, list and list --shell write it: NAME='...' (which may go
// on across lines: *more tells how many lines it took beyond the first),
// else escaped, with the marker of a value that waited in the cache dropped.
std::optional<std::string> ReadValue(const std::vector<std::string> &lines, size_t at, size_t start, size_t *more,
                                     std::string *problem) {
    *more = 0;
    // start may equal the length of the line, which gives the empty text.
    std::string text = lines[at].substr(start);
    if (!text.empty() && text[0] == '\'') {
        // Each round unquotes the whole text gathered so far. A result of 0 is taken as a quote
        // still open and adds the next line; otherwise it is the number of characters used up.
        for (;;) {
            std::string value;
            size_t used = ShellUnquote(text, &value);
            if (used != 0) {
                // After the closing quote only the end of the line is accepted, with or without a
                // carriage return.
                if (text.compare(used, std::string::npos, "") != 0 && text.compare(used, std::string::npos, "\r") != 0) {
                    *problem = "text after the closing quote";
                    return std::nullopt;
                }
                return value;
            }
            if (at + *more + 1 >= lines.size()) {
                *problem = "the quoted value does not end";
                return std::nullopt;
            }
            // The line split removed the newline, which is part of the quoted value, so it is put
            // back. *more grows along with it, so that the caller can step over the lines used
            // here.
            text += "\n" + lines[at + ++*more];
        }
    }
    // The carriage return goes first: in a file with CRLF line ends it stands behind the marker
    // and would keep the marker from being recognized.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t marker = std::strlen(kNotCommittedMarker);
    // The size test guards the subtraction, which would wrap for a text shorter than the marker.
    if (text.size() >= marker && text.compare(text.size() - marker, marker, kNotCommittedMarker) == 0)
        text.erase(text.size() - marker);
    return Unescape(text, problem);
}

// Lines of a set -s file: "NAME VALUE" or "NAME=VALUE", and the lines of
// get, list and list --shell; blank lines and lines starting with # skipped.
// Each bad line is reported; false if any.
bool ParseScript(Context &ctx, const std::string &source, const std::string &text, std::vector<Change> *changes) {
    bool ok = true;
    std::vector<std::string> lines = SplitLines(text);
    for (size_t at = 0; at < lines.size(); ++at) {
        const std::string &line = lines[at];
        std::string where = source + " line " + std::to_string(at + 1) + ": ";
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line.compare(first, std::string::npos, "\r") == 0)
            continue;
        size_t listed = ListingName(line, first);
        if (listed != std::string::npos) {
            if (line.find('=', listed) == std::string::npos) {  // unreadable when listed: nothing to set
                const size_t end = line.find_first_of(" \t\r", listed);
                ctx.note(where + line.substr(listed, end == std::string::npos ? std::string::npos : end - listed) +
                         " was unreadable when listed: skipped");
                continue;
            }
            first = listed;
        }
        size_t split = line.find_first_of(" \t=", first);
        std::string name = line.substr(first, split == std::string::npos ? std::string::npos : split - first);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (split == std::string::npos) {
            ctx.error(where + "no value for " + name + " (write " + name + "= for the empty text)");
            ok = false;
            continue;
        }
        size_t start = line[split] == '=' ? split + 1 : line.find_first_not_of(" \t", split);
        std::string problem;
        size_t more = 0;
        std::optional<std::string> value = ReadValue(lines, at, start == std::string::npos ? line.size() : start, &more, &problem);
        at += more;
        std::optional<ItemRef> item = ResolveItem(name, &problem);
        if (!item || !value) {
            ctx.error(where + (item ? name + ": " : "") + problem);
            ok = false;
        } else if (!(problem = ValueTooLong(*item, *value)).empty()) {
            ctx.error(where + problem);
            ok = false;
        } else {
            changes->push_back({*item, *value});
        }
    }
    return ok;
}

// ---- set, in its steps ----

// The changes asked for, from the command line or from a file; -1 when
// they are all sound, else the status of the refusal.
int CollectChanges(Context &ctx, std::vector<Change> *changes) {
    // Script and command line are exclusive sources. Both are checked to the end before anything
    // is written, which is what lets the messages promise that nothing was changed.
    if (!ctx.options.script.empty()) {
        if (!ctx.args.empty()) return ctx.badInput("set -s takes no items on the command line");
        std::string source = ctx.options.script == "-" ? "standard input" : ctx.options.script;
        std::vector<uint8_t> bytes;
        if (!ReadFile(ctx.options.script, &bytes, kScriptLimit)) return ctx.badInput("cannot read " + source + ": " + std::strerror(errno));
        // Catches input beyond the limit, which would otherwise be parsed as if the file ended
        // there.
        if (bytes.size() > kScriptLimit)
            return ctx.badInput(source + " is larger than " + std::to_string(kScriptLimit) + " bytes; nothing was changed");
        // ParseScript has already reported the single lines, so this adds just the outcome.
        if (!ParseScript(ctx, source, std::string(bytes.begin(), bytes.end()), changes)) return ctx.badInput("nothing was changed");
        return -1;
    }
    // An odd count means that the last item has no value.
    if (ctx.args.empty() || ctx.args.size() % 2 != 0) return ctx.badInput("set takes pairs of item and value");
    for (size_t i = 0; i < ctx.args.size(); i += 2) {
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(ctx.args[i], &problem);
        // Unlike a script, the command line stops at its first bad pair.
        if (!item) return ctx.badInput(problem + "; nothing was changed");
        const std::string &value = ctx.args[i + 1];
        if (!(problem = ValueTooLong(*item, value)).empty()) return ctx.badInput(problem + "; nothing was changed");
        changes->push_back({*item, value});
    }
    return -1;
}

// Values an item cannot hold where its meaning is plain (value_rules.h),
// unless --force. -1 when there are none.
int RefuseValues(Context &ctx, const std::vector<Change> &changes) {
    if (ctx.options.force) return -1;
    std::vector<std::string> problems;
    for (const Change &change : changes) {
        std::string problem = ValueProblem(change.item.index, change.value);
        if (!problem.empty()) problems.push_back(problem);
    }
    if (problems.empty()) return -1;
    if (problems.size() == 1) return ctx.badInput(problems[0] + "; nothing was changed (--force writes it anyway)");
    for (const std::string &problem : problems) ctx.error(problem);
    return ctx.badInput("nothing was changed (--force writes them anyway)");
}

// What nothing may be written without: root, and for a factory item an
// open factory area. -1 when writing may go on.
int RefuseChanges(Context &ctx, const std::vector<Change> &changes) {
    if (!IsRoot()) return ctx.refuse("not root: writing items needs the effective user root");
    bool touchesFactory = false;
    for (const Change &change : changes) touchesFactory = touchesFactory || change.item.index >= nvkeep::format::kFactoryFirst;
    if (touchesFactory && ctx.report(Context::ReportPart::kFactoryArea).production_mode == 1)
        return ctx.refuse("production mode: the factory items (200..296) can no longer be changed");
    return -1;
}

// NAME: old -> new for each change; nothing is written.
int DryRun(Context &ctx, const std::vector<Change> &changes, bool commit) {
    json::Array planned;
    for (const Change &change : changes) {
        // A name as the user wrote it, since some indexes have two.
        std::string name = ShownName(change.item);
        ItemValue old = ReadItem(ctx, change.item.index);
        if (ctx.options.json) {
            json::Object entry;
            entry.add("index", json::Num(change.item.index)).add("name", json::Str(name));
            entry.add("old", old.result >= 0 ? json::Str(old.text) : json::Null()).add("new", json::Str(change.value));
            planned.add(entry.str());
        } else {
            std::printf("%s: %s -> %s\n", name.c_str(), old.result >= 0 ? Printable(old.text).c_str() : "[unreadable]",
                        Printable(change.value).c_str());
        }
    }
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("would_write", planned.str()).add("would_commit", json::Bool(commit))
                                 .add("written", json::Bool(false)), true);
    std::printf("dry run: nothing was written%s\n", commit ? " (the items would be committed)" : "");
    return kExitOk;
}

// Writes the items one by one and commits once, after the last. The first failed write ends the
// run without a commit; the items before it are not rolled back, and the message and the JSON list
// tell which state they are in.
int ApplyChanges(Context &ctx, const std::vector<Change> &changes, bool commit) {
    json::Array written;
    for (const Change &change : changes) {
        int result = ctx.library.run([&] { return NvKeep_Write(change.item.index, change.value.c_str()); });
        if (result != 0) {
            ctx.callFailed("writing " + Describe(change.item), result);
            // Said only when an earlier write succeeded; if the first one fails, no item of this
            // run is waiting.
            if (!written.empty()) ctx.error("the items written before it wait in the cache, not committed");
            return ctx.options.json ? ctx.printJson(json::Object().add("written", written.str()).add("committed", json::Bool(false)), false)
                                    : kExitFailed;
        }
        written.add(json::Num(change.item.index));
    }
    bool committed = false;
    if (commit) {
        int result = ctx.library.run([] { return NvKeep_Commit(); });
        if (result != 0) CommitFailed(ctx, "commit", result);
        committed = result == 0;
    }
    // Without a commit asked for, the writes alone decide success, and "committed": false in the
    // JSON is then no failure.
    bool ok = !commit || committed;
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("written", written.str()).add("committed", json::Bool(committed)), ok);
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int CmdGet(Context &ctx) {
    // As fw_printenv and getprop: no names, every item.
    if (ctx.args.empty() && !ctx.options.bare) return CmdList(ctx);
    if (ctx.args.empty()) return ctx.badInput("-n takes exactly one item");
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
                std::printf("%s\n", ItemLine(ShownName(*item), value).c_str());
        }
        items.add(ItemJson(item->index, NameOf(item->index), value).add("item", json::Str(argument)).str());
    }
    if (status == kExitBadInput) ctx.hint();
    if (ctx.options.json) ctx.printJson(json::Object().add("items", items.str()), status == kExitOk, status);
    return status;
}

// Walks the catalogue by names, so an index with two names is read and printed twice, and counts
// twice if unreadable. Single failures are marked in the output, with one summary error at the
// end.
int CmdList(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("list takes no arguments");
    size_t unreadable = 0;
    json::Array items;
    for (const CatalogueRow &row : Catalogue()) {
        ItemValue value = ReadItem(ctx, row.index);
        if (value.result < 0) ++unreadable;
        if (ctx.options.json) {
            items.add(ItemJson(row.index, row.name, value).str());
        } else if (ctx.options.shell) {
            // Written as a comment line, so a shell ignores it and set -s skips it.
            if (value.result < 0)
                std::printf("# %s: unreadable\n", row.name.c_str());
            else
                std::printf("%s=%s\n", row.name.c_str(), ShellQuote(value.text).c_str());
        } else if (value.result < 0) {
            // ParseScript recognizes this form and passes over it, so a listing with unreadable
            // items can still be given to set -s.
            std::printf("%3u %s [unreadable]\n", row.index, row.name.c_str());
        } else {
            // Padding puts blanks before short indexes; ParseScript skips these before it looks
            // for the index.
            std::printf("%3u %s\n", row.index, ItemLine(row.name, value).c_str());
        }
    }
    if (unreadable != 0) {
        // When the cache is not loaded, that one cause is named in place of a count.
        ctx.error(CacheNotLoaded(ctx) ? kNotLoaded
                                      : std::to_string(unreadable) + " of " + std::to_string(Catalogue().size()) +
                                            " names could not be read");
    }
    if (ctx.options.json)
        return ctx.printJson(json::Object().add("items", items.str()).add("all_readable", json::Bool(unreadable == 0)),
                             unreadable == 0);
    return unreadable == 0 ? kExitOk : kExitFailed;
}

int CmdSet(Context &ctx) {
    std::vector<Change> changes;
    int status = CollectChanges(ctx, &changes);
    if (status < 0) status = RefuseValues(ctx, changes);
    if (status < 0) status = RefuseChanges(ctx, changes);
    if (status >= 0) return status;
    bool commit = ctx.options.commit || !ctx.options.script.empty();
    return ctx.options.dryRun ? DryRun(ctx, changes, commit) : ApplyChanges(ctx, changes, commit);
}

// Commits what earlier set calls left waiting in the cache; it takes no items of its own, and
// stray arguments are refused before the library is called.
int CmdCommit(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("commit takes no arguments");
    int result = ctx.library.run([] { return NvKeep_Commit(); });
    if (result != 0) CommitFailed(ctx, "commit", result);
    return ctx.finish(result == 0);
}

int CmdClearNvdata(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("clear-nvdata takes no arguments");
    int result = ctx.library.run([] { return NvKeep_Clear_Nvdata(); });
    if (result != 0) ctx.callFailed("removing the nvdata file", result);
    return ctx.finish(result == 0);
}

// Root is checked here before the library is called, as for set. A failure is reported through
// CommitFailed, the same path a failed commit takes.
int CmdClearKelmoFs(Context &ctx) {
    if (!ctx.args.empty()) return ctx.badInput("clear-kelmofs takes no arguments");
    if (!IsRoot()) return ctx.refuse("not root: writing items needs the effective user root");
    int result = ctx.library.run([] { return NvKeep_Clear_KelmoFS(); });
    if (result != 0) CommitFailed(ctx, "requesting the rebuild of the Kelmo file system", result);
    return ctx.finish(result == 0);
}

// watch: the region's generation is taken before the first look at the
// items, so that a change made after the look wakes the first wait.
int CmdWatch(Context &ctx) {
    std::optional<uint32_t> count;
    if (!ctx.options.count.empty()) {
        count = ParseNumber(ctx.options.count);
        if (!count || *count == 0) return ctx.badInput("--count takes a number of changes above 0, not \"" + ctx.options.count + "\"");
    }
    double seconds = -1;
    if (!ctx.options.timeout.empty()) {
        char *end = nullptr;
        seconds = std::strtod(ctx.options.timeout.c_str(), &end);
        // A day at most: a longer time-out is no time-out a script means.
        if (*end != '\0' || end == ctx.options.timeout.c_str() || !(seconds >= 0 && seconds <= 86400))
            return ctx.badInput("--timeout takes seconds from 0 to 86400, not \"" + ctx.options.timeout + "\"");
    }
    std::vector<ItemRef> items;
    if (ctx.args.empty()) {
        for (const CatalogueRow &row : Catalogue()) items.push_back({row.index, row.name});
    }
    for (const std::string &argument : ctx.args) {
        std::string problem;
        std::optional<ItemRef> item = ResolveItem(argument, &problem);
        if (!item) return ctx.badInput(problem);
        items.push_back(*item);
    }

    uint32_t generation = NVKEEP_NO_GENERATION;
    int result = ctx.library.run([&] { return NvKeep_WaitForChange(&generation, 0); });
    if (result != NVKEEP_WAIT_CHANGED) {
        ctx.callFailed("watching the items", result);
        return kExitFailed;
    }
    std::vector<ItemValue> seen;
    for (const ItemRef &item : items) seen.push_back(ProbeItem(ctx, item.index));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    int status = kExitOk;
    uint32_t printed = 0;
    std::optional<bool> notLoaded;
    while (!count || printed < *count) {
        int ms = -1;
        if (seconds >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            ms = static_cast<int>(left);
        }
        result = ctx.library.run([&] { return NvKeep_WaitForChange(&generation, ms); });
        if (result == NVKEEP_WAIT_TIMED_OUT) continue;
        if (result != NVKEEP_WAIT_CHANGED) {
            ctx.callFailed("watching the items", result);
            return kExitFailed;
        }
        for (size_t i = 0; i < items.size() && (!count || printed < *count); ++i) {
            ItemValue value = ReadItem(ctx, items[i].index);
            if (ctx.options.json)  // a stream of lines has no document to carry them
                for (const std::string &line : ctx.library.lastMessages()) std::fprintf(stderr, "%s\n", line.c_str());
            if (value.result == seen[i].result && value.text == seen[i].text) continue;
            seen[i] = value;
            if (value.result < 0) {
                ReadFailed(ctx, "reading " + Describe(items[i]), value.result, &notLoaded);
                status = kExitFailed;
                continue;
            }
            if (ctx.options.json)
                std::printf("%s\n", ItemJson(items[i].index, NameOf(items[i].index), value).add("item", json::Str(items[i].asked)).str().c_str());
            else
                std::printf("%s\n", ItemLine(items[i].asked, value).c_str());
            std::fflush(stdout);
            ++printed;
        }
    }
    if (count && printed < *count) {
        ctx.error("timed out after " + ctx.options.timeout + " s with " + std::to_string(printed) + " of " +
                  std::to_string(*count) + " changes");
        status = kExitFailed;
    }
    return status;
}

}  // namespace nvkeep_tool
