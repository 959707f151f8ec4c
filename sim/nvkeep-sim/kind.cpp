// SPDX-License-Identifier: MIT
#include "kind.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nvkeep_sim {
namespace {

namespace fs = std::filesystem;

struct Kind {
    uint16_t machine;  // e_machine of its programs
    const char *name;
    const char *sim;  // the nvkeep-sim of a development build of this kind
};
const Kind kKinds[] = {
    {EM_X86_64, "x86_64", "build/native/bin/nvkeep-sim"},
    {EM_ARM, "armhf", "build/armhf/bin/nvkeep-sim"},
    {EM_AARCH64, "arm64", "build/native/bin/nvkeep-sim"},
};

#if defined(__x86_64__)
const Kind &kThisKind = kKinds[0];
#elif defined(__arm__)
const Kind &kThisKind = kKinds[1];
#elif defined(__aarch64__)
const Kind &kThisKind = kKinds[2];
#else
#error "nvkeep-sim knows no phone kind for this architecture"
#endif

const char kKindFile[] = "/kind";

const Kind *KindNamed(const std::string &name) {
    for (const Kind &kind : kKinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

const Kind *KindOfMachine(uint16_t machine) {
    for (const Kind &kind : kKinds)
        if (machine == kind.machine) return &kind;
    return nullptr;
}

// The host file a command name runs: a path as it stands (relative to
// workDir), a bare name looked up in the folders of path that are the
// host's own ("" when not found there or not a host path).
std::string ProgramFile(const std::string &name, const std::string &path, const std::string &workDir) {
    if (name.empty()) return "";
    if (name[0] == '/') return name;
    if (name.find('/') != std::string::npos) return workDir.empty() ? "" : workDir + "/" + name;
    std::istringstream folders(path);
    std::error_code error;
    for (std::string folder; std::getline(folders, folder, ':');) {
        // The phone's own /sbin, /usr/sbin and /sim/bin are not the host's.
        if (folder.empty() || folder == "/sbin" || folder == "/usr/sbin" || folder.rfind("/sim/", 0) == 0) continue;
        std::string file = folder + "/" + name;
        if (fs::is_regular_file(file, error)) return file;
    }
    return "";
}

// The machine of an ELF program that links libnvkeep; 0 for anything else.
uint16_t LinkingMachine(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    Elf32_Ehdr header {};  // e_machine sits at the same offset in both classes
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return 0;
    // The library's name among the program's strings, in the first 64 MiB
    // (a program is small beside this).
    std::error_code error;
    uintmax_t size = std::min<uintmax_t>(fs::file_size(file, error), 64 << 20);
    if (error) return 0;
    std::string content(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(&content[0], static_cast<std::streamsize>(size));
    content.resize(static_cast<size_t>(in.gcount()));
    return content.find("libnvkeep.so") == std::string::npos ? 0 : header.e_machine;
}

}  // namespace

void RecordKind(const std::string &folder) {
    std::ofstream out(folder + kKindFile, std::ios::trunc);
    out << kThisKind.name << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + folder + kKindFile);
}

void CheckPhoneKind(const std::string &folder) {
    std::ifstream in(folder + kKindFile);
    std::string name;
    if (!(in >> name)) return;  // a phone made before kinds were recorded
    const Kind *kind = KindNamed(name);
    if (kind == &kThisKind) return;
    throw std::invalid_argument(folder + " is an " + name + " phone, and this nvkeep-sim is the " + kThisKind.name +
                                " one: the library's shared region has another size there. Use " +
                                (kind ? kind->sim : "the nvkeep-sim that made it") + " for this phone");
}

void CheckProgramKind(const std::vector<std::string> &command, const std::string &path, const std::string &workDir,
                      const std::string &folder) {
    if (command.empty()) return;
    std::string file = ProgramFile(command[0], path, workDir);
    if (file.empty()) return;
    uint16_t machine = LinkingMachine(file);
    if (machine == 0 || machine == kThisKind.machine) return;
    const Kind *kind = KindOfMachine(machine);
    std::string name = kind ? kind->name : "another architecture";
    throw std::invalid_argument(command[0] + " is built for " + name + ", and " + folder + " is an " + kThisKind.name +
                                " phone: the library's shared region has another size there, so the program would " +
                                "find no cache. Make a phone of its kind with " +
                                (kind ? kind->sim : "the nvkeep-sim of its build") + " create DIR");
}

}  // namespace nvkeep_sim
