// SPDX-License-Identifier: MIT
#include "library_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "parse.h"

namespace nvkeep_tool {

namespace {

// The library opens its shared cache while it is loaded, before main, and
// reports problems then too (see CatchLoadMessages).
int gLoadCapture = -1;
// Both are -1 while no load capture runs. Constant initial values matter: CatchLoadMessages sets
// them before constructors run, and an initialiser run later would wipe them.
int gLoadSavedStdout = -1;

}  // namespace

void CatchLoadMessages() {
    gLoadCapture = memfd_create("nvkeep-load-output", MFD_CLOEXEC);
    if (gLoadCapture < 0) return;
    gLoadSavedStdout = dup(STDOUT_FILENO);
    // If stdout cannot be redirected, everything is undone and the messages go straight to stdout;
    // TakeLoadMessages then returns "".
    if (gLoadSavedStdout < 0 || dup2(gLoadCapture, STDOUT_FILENO) < 0) {
        if (gLoadSavedStdout >= 0) close(gLoadSavedStdout);
        close(gLoadCapture);
        gLoadCapture = gLoadSavedStdout = -1;
    }
}

namespace {

// pread keeps its own position, so the file offset shared with the redirected stdout stays where
// it is. An error ends the text like the end of the file.
std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(fd, chunk, sizeof chunk, at);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    return text;
}

}  // namespace

std::string TakeLoadMessages() {
    if (gLoadCapture < 0) return "";
    // Text still in stdio's buffer belongs to the capture, so it must be flushed before stdout is
    // put back.
    std::fflush(stdout);
    dup2(gLoadSavedStdout, STDOUT_FILENO);
    close(gLoadSavedStdout);
    std::string text = ReadAll(gLoadCapture);
    close(gLoadCapture);
    gLoadCapture = gLoadSavedStdout = -1;
    return text;
}

LibraryOutput::LibraryOutput(OutputMode mode, std::string loadMessages) : mode_(mode) {
    captureFd_ = memfd_create("nvkeep-library-output", MFD_CLOEXEC);
    load_ = std::move(loadMessages);
    // Lets lastMessages() and lastMentioned() answer about the load until the first call replaces
    // last_; load_ keeps the text for good.
    last_ = load_;
    passOn();
}

LibraryOutput::~LibraryOutput() {
    if (captureFd_ >= 0) close(captureFd_);
}

bool LibraryOutput::lastMentioned(const char *text) const {
    return last_.find(text) != std::string::npos;
}

void LibraryOutput::begin() {
    last_.clear();
    // The tool's own pending output must leave before the switch, or it would end up in the
    // capture as the library's.
    std::fflush(stdout);
    if (captureFd_ < 0) return;  // no capture: the texts go straight to stdout
    // Empty, and written from the start again (stdout will share this offset).
    if (ftruncate(captureFd_, 0) != 0 || lseek(captureFd_, 0, SEEK_SET) != 0) return;
    // A value of 0 or more tells end() that a capture is running. There is one slot, so runs must
    // not nest.
    savedStdout_ = dup(STDOUT_FILENO);
    if (savedStdout_ < 0) return;
    if (dup2(captureFd_, STDOUT_FILENO) < 0) {
        close(savedStdout_);
        savedStdout_ = -1;
    }
}

void LibraryOutput::end(bool passOnText) {
    std::fflush(stdout);
    // Nothing was captured, and last_ stays empty as begin() left it.
    if (savedStdout_ < 0) return;
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    savedStdout_ = -1;
    last_ = ReadAll(captureFd_);
    if (passOnText) passOn();
}

// last_ is not cleared, so a second passOnHeld() would send the same text again.
void LibraryOutput::passOn() {
    if (last_.empty()) return;
    switch (mode_) {
    case OutputMode::Text:
        std::fwrite(last_.data(), 1, last_.size(), stdout);
        std::fflush(stdout);
        break;
    case OutputMode::Data:
        std::fwrite(last_.data(), 1, last_.size(), stderr);
        break;
    case OutputMode::Json:
        for (std::string &line : SplitLines(last_)) jsonLines_.push_back(std::move(line));
        break;
    }
}

}  // namespace nvkeep_tool
