// exec_command: formats a command line, splits it on blanks into an
// argument vector and runs it directly (PATH lookup, no shell, so nothing in
// the arguments is interpreted). 0 exactly when the command ran and exited 0.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string FormatLine(const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return {};
    std::string line(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&line[0], line.size(), format, args);
    line.resize(static_cast<size_t>(length));
    return line;
}

std::vector<std::string> SplitOnBlanks(const std::string &line) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < line.size()) {
        size_t start = line.find_first_not_of(" \t", position);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        position = end;
    }
    return words;
}

int RunAndWait(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    // What the caller printed comes before the command's own output.
    fflush(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int exec_command(const char *format, ...) {
    if (format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    int result = -1;
    try {
        std::string line = FormatLine(format, args);
        std::vector<std::string> words = SplitOnBlanks(line);
        if (!words.empty()) result = RunAndWait(words);
    } catch (const std::bad_alloc &) {
        result = -1;
    }
    va_end(args);
    return result;
}
