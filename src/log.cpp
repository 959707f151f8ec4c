// SPDX-License-Identifier: MIT
// The logging helpers: one message per call, with or without the prefix
// that names the source line, the function and the file, handed to the
// process's handler or printed on standard output.
#include "log.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nvkeep.h"
#include "owners.h"

// Defined by a program that wants also the messages of the load, which
// runs while the library is loaded, before the program's main.
extern "C" __attribute__((weak)) void NvKeep_LoadMessageHandler(const struct NvKeepMessage *message);

namespace nvkeep {
namespace {

struct Handler {
    NvKeepMessageHandler function;
    void *context;
};

pthread_mutex_t g_handlerLock = PTHREAD_MUTEX_INITIALIZER;
Handler g_handler = {nullptr, nullptr};

// Initial-exec: set and restored by every call, the hottest ones included.
__attribute__((tls_model("initial-exec"))) thread_local const char *t_call = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int t_quiet = 0;

Handler CurrentHandler() {
    pthread_mutex_lock(&g_handlerLock);
    Handler handler = g_handler;
    pthread_mutex_unlock(&g_handlerLock);
    return handler;
}

void LoadHandlerAdapter(const NvKeepMessage *message, void *) { NvKeep_LoadMessageHandler(message); }

// Hands the formatted text (prefix and line end included) to the handler,
// without its last newline.
void Deliver(const Handler &handler, const char *prefix, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    const size_t prefixLength = strlen(prefix);
    HeapArray<char> line;
    if (length >= 0) line = Allocate<char>(prefixLength + static_cast<size_t>(length) + 1);
    if (line) {
        memcpy(line.get(), prefix, prefixLength);
        vsnprintf(line.get() + prefixLength, static_cast<size_t>(length) + 1, format, again);
        const size_t end = prefixLength + static_cast<size_t>(length);
        if (end > 0 && line.get()[end - 1] == '\n') line.get()[end - 1] = '\0';
        const NvKeepMessage message = {line.get(), t_call != nullptr ? t_call : ""};
        handler.function(&message, handler.context);
    }
    va_end(again);
}

}  // namespace

CallName::CallName(const char *name) : outer_(t_call) {
    if (outer_ == nullptr) t_call = name;
}
CallName::~CallName() {
    if (outer_ == nullptr) t_call = nullptr;
}

QuietMessages::QuietMessages() { ++t_quiet; }
QuietMessages::~QuietMessages() { --t_quiet; }

void SetMessageHandler(NvKeepMessageHandler function, void *context) {
    pthread_mutex_lock(&g_handlerLock);
    g_handler = {function, context};
    pthread_mutex_unlock(&g_handlerLock);
}

void UseLoadMessageHandler(bool use) {
    if (NvKeep_LoadMessageHandler == nullptr) return;
    pthread_mutex_lock(&g_handlerLock);
    g_handler = use ? Handler{LoadHandlerAdapter, nullptr} : Handler{nullptr, nullptr};
    pthread_mutex_unlock(&g_handlerLock);
}

void LogMessage(int line, const char *function, const char *unit, const char *format, ...) {
    if (t_quiet != 0) return;
    va_list args;
    va_start(args, format);
    if (const Handler handler = CurrentHandler(); handler.function != nullptr) {
        char prefix[160];
        snprintf(prefix, sizeof prefix, "libnvkeep (line %d of %s in %s): ", line, function, unit);
        Deliver(handler, prefix, format, args);
    } else {
        // Hold the stream so that threads of one process never interleave a message.
        flockfile(stdout);
        printf("libnvkeep (line %d of %s in %s): ", line, function, unit);
        vprintf(format, args);
        funlockfile(stdout);
    }
    va_end(args);
}

void LogPlain(const char *format, ...) {
    if (t_quiet != 0) return;
    va_list args;
    va_start(args, format);
    if (const Handler handler = CurrentHandler(); handler.function != nullptr) {
        Deliver(handler, "", format, args);
    } else {
        vprintf(format, args);
    }
    va_end(args);
}

}  // namespace nvkeep

