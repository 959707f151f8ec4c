// SPDX-License-Identifier: MIT
// nvkill: runs a program (the probe) under ptrace and kills it with SIGKILL
// at one point inside the library's changes of the shared region, as the
// out-of-memory killer may at any instruction.
//
//   nvkill step|syscall POINT PROGRAM [ARGUMENTS...]
//
// A change is the time the region's sequence word is odd. `step` counts
// every instruction the program executes inside a change, `syscall` every
// system call it enters inside one (for the load, which runs millions of
// instructions). POINT 0 only counts: the program runs to its end and
// nvkill prints "nvkill: N points" on standard error. POINT k kills the
// program when it reaches point k, before it executes it, and prints
// "nvkill: killed at point k". nvkill ends with the program's status (128 +
// signal after a signal); with 77 where it cannot trace (not x86_64, or
// ptrace refused, as under qemu-user).
//
// The tracer finds the region in the program's mappings after its mmap
// calls, then watches the sequence word with a debug register: the program
// runs at full speed outside the changes.
#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kCannotTrace = 77;

#if defined(__x86_64__)

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "nvkill: %s: %s\n", what, strerror(errno));
    exit(kCannotTrace);
}

int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The sequence word: the first word of the lock's slot, which follows the
// ready word at the slot's alignment (pthread_rwlock_t: 8 on x86_64).
constexpr uintptr_t kSequenceOffset = 8;

uintptr_t RegionAddress(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/dev/shm/libnvkeep_cache") != std::string::npos) return std::stoull(line, nullptr, 16);
    }
    return 0;
}

uint32_t Sequence(pid_t pid, uintptr_t sequence) {
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, sequence, nullptr);
    return errno == 0 ? static_cast<uint32_t>(word) : 0;
}

// Debug register 0 watches the 4 bytes of the sequence for writes.
void Watch(pid_t pid, uintptr_t sequence) {
    const auto slot = [](int n) { return offsetof(struct user, u_debugreg) + n * sizeof(long); };
    if (ptrace(PTRACE_POKEUSER, pid, slot(0), sequence) != 0) Fail("debug register 0");
    const unsigned long control = 1ul | (1ul << 16) | (3ul << 18);  // enabled, on write, 4 bytes
    if (ptrace(PTRACE_POKEUSER, pid, slot(7), control) != 0) Fail("debug register 7");
}

int Trace(bool steps, long point, char **program) {
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotTrace);
        raise(SIGSTOP);
        execv(program[0], program);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) Fail("start");
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) Fail("options");

    uintptr_t sequence = 0;  // its address in the program, once mapped
    long points = 0;
    int deliver = 0;
    for (;;) {
        const bool changing = sequence != 0 && (Sequence(pid, sequence) & 1u) != 0;
        const int request = sequence == 0 || !steps ? PTRACE_SYSCALL : changing ? PTRACE_SINGLESTEP : PTRACE_CONT;
        if (ptrace(static_cast<__ptrace_request>(request), pid, nullptr, deliver) != 0) Fail("resume");
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) Fail("wait");
        if (!WIFSTOPPED(status)) break;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            user_regs_struct regs;
            if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) Fail("registers");
            const bool entering = regs.rax == static_cast<unsigned long long>(-ENOSYS);
            if (sequence == 0 && !entering && regs.orig_rax == SYS_mmap) {
                if (const uintptr_t region = RegionAddress(pid); region != 0) {
                    sequence = region + kSequenceOffset;
                    if (steps) Watch(pid, sequence);
                }
            }
            if (!steps && entering && sequence != 0 && (Sequence(pid, sequence) & 1u) != 0 && ++points == point) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                fprintf(stderr, "nvkill: killed at point %ld\n", point);
                return StatusOf(status);
            }
            continue;
        }
        if (signal == SIGTRAP) {
            // A step or the watchpoint: the next instruction is a point
            // when the program is inside a change now.
            if (steps && changing && ++points == point) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                fprintf(stderr, "nvkill: killed at point %ld\n", point);
                return StatusOf(status);
            }
            continue;
        }
        deliver = signal;
    }
    if (point == 0) fprintf(stderr, "nvkill: %ld points\n", points);
    return StatusOf(status);
}

#else

int Trace(bool, long, char **) {
    fprintf(stderr, "nvkill: tracing needs x86_64\n");
    return kCannotTrace;
}

#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[1], "step") != 0 && strcmp(argv[1], "syscall") != 0)) {
        fprintf(stderr, "usage: nvkill step|syscall POINT PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    return Trace(strcmp(argv[1], "step") == 0, strtol(argv[2], nullptr, 10), argv + 3);
}
