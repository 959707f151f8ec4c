#include "library_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace nvkeep_tool {

LibraryOutput::LibraryOutput(OutputMode mode) : mode_(mode) {
    captureFd_ = memfd_create("nvkeep-library-output", MFD_CLOEXEC);
}

LibraryOutput::~LibraryOutput() {
    if (captureFd_ >= 0) close(captureFd_);
}

bool LibraryOutput::lastMentioned(const char *text) const {
    return last_.find(text) != std::string::npos;
}

void LibraryOutput::begin() {
    last_.clear();
    std::fflush(stdout);
    if (captureFd_ < 0) return;  // no capture: the texts go straight to stdout
    if (ftruncate(captureFd_, 0) != 0 || lseek(captureFd_, 0, SEEK_SET) != 0) return;
    savedStdout_ = dup(STDOUT_FILENO);
    if (savedStdout_ < 0) return;
    if (dup2(captureFd_, STDOUT_FILENO) < 0) {
        close(savedStdout_);
        savedStdout_ = -1;
    }
}

void LibraryOutput::end() {
    std::fflush(stdout);
    if (savedStdout_ < 0) return;
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    savedStdout_ = -1;

    char chunk[4096];
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(captureFd_, chunk, sizeof chunk, at);
        if (got <= 0) break;
        last_.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    if (last_.empty()) return;

    switch (mode_) {
    case OutputMode::Text:
        std::fwrite(last_.data(), 1, last_.size(), stdout);
        std::fflush(stdout);
        break;
    case OutputMode::Bytes:
        std::fwrite(last_.data(), 1, last_.size(), stderr);
        break;
    case OutputMode::Json: {
        size_t start = 0;
        while (start < last_.size()) {
            size_t newline = last_.find('\n', start);
            if (newline == std::string::npos) newline = last_.size();
            jsonLines_.push_back(last_.substr(start, newline - start));
            start = newline + 1;
        }
        break;
    }
    }
}

}  // namespace nvkeep_tool
