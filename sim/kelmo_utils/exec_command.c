/* SPDX-License-Identifier: MIT */
/* exec_command: formats a command line, splits it on blanks into an
 * argument vector and runs it directly (PATH lookup, no shell, so nothing in
 * the arguments is interpreted). 0 exactly when the command ran and exited 0.
 * Plain C, so that a program linking it pays for no C++ run-time library. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char **environ;

static int RunAndWait(char **argv) {
    /* What the caller printed comes before the command's own output. */
    fflush(NULL);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

__attribute__((visibility("default"))) int exec_command(const char *format, ...) {
    if (format == NULL) return -1;
    va_list args;
    va_start(args, format);
    char *line = NULL;
    const int length = vasprintf(&line, format, args);
    va_end(args);
    if (length < 0) return -1;

    /* At most one word per two characters, and the closing null. */
    char **argv = calloc((size_t)length / 2 + 2, sizeof *argv);
    int result = -1;
    if (argv != NULL) {
        size_t words = 0;
        char *rest = NULL;
        for (char *word = strtok_r(line, " \t", &rest); word != NULL; word = strtok_r(NULL, " \t", &rest)) {
            argv[words++] = word;
        }
        if (words > 0) result = RunAndWait(argv);
        free(argv);
    }
    free(line);
    return result;
}
