// SPDX-License-Identifier: MIT
// nvkeep-sim as a person uses it from the shell: a phone made in a folder
// keeps its files, flash and (until a reboot) its shared cache between
// commands; descriptions, standard input, power cuts and bad blocks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "nand_timing.h"
#include "nvkeep.h"

namespace {

namespace fs = std::filesystem;

// The outcome of one shell command. The status stays -1 unless the shell exited normally, so no
// expected exit status can match it by accident.
struct HostResult {
    int status = -1;
    std::string out, err;
};

// Wraps the text in single quotes for the shell, where nothing is expanded. A single quote inside
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', so an empty argument still reaches the program as an argument.
std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Reads the whole file in binary, so flash images compare byte for byte. A file that cannot be
// opened reads as empty text, the same as an empty file.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A folder for the test's phone, removed afterwards.
class SimTool : public ::testing::Test {
protected:
    // Only the outer folder is made here. phone_ is just a path inside it, which must not exist
    // until a test creates the phone, because some tests check that a refused create leaves
    // nothing there.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nvkeep-sim-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        phone_ = work_ + "/phone";
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a cleanup
        // problem does not fail the test.
        std::error_code error;
        fs::remove_all(work_, error);
    }

    // nvkeep-sim with these arguments and standard input, started in folder
    // ("": the test's own).
    HostResult Sim(const std::vector<std::string> &args, const std::string &input = "", const std::string &folder = "") {
        // The temporary stream is closed at the end of this statement, so the input is complete on
        // disk before the shell opens it. Empty input gives an empty file, and the program sees
        // end of file at once instead of waiting on the terminal.
        std::ofstream(work_ + "/in", std::ios::binary) << input;
        // The redirections added below belong to the simulator's command and not to cd. They name
        // files in work_ by full path, so the change of folder does not move them.
        std::string command = folder.empty() ? "" : "cd " + Quote(folder) + " && ";
        command += Quote(clitest::SimToolPath());
        for (const std::string &arg : args) command += " " + Quote(arg);
        command += " <" + Quote(work_ + "/in") + " >" + Quote(work_ + "/out") + " 2>" + Quote(work_ + "/err");
        // The call waits for the command to end. Each run overwrites the same in, out and err
        // files, which is why the results are copied into strings before returning.
        int status = std::system(command.c_str());
        HostResult result;
        // std::system returns a wait status, not an exit status: exit 2 has to be unpacked with
        // WEXITSTATUS, and that macro is valid only after a normal exit.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = Slurp(work_ + "/out");
        result.err = Slurp(work_ + "/err");
        return result;
    }
    // A program on the phone.
    HostResult OnPhone(std::vector<std::string> command, const std::string &input = "") {
        // {"cat"} becomes run PHONE -- cat. The -- ends the simulator's own options, so a -n or
        // --commit after it goes to the program. The vector is taken by value, so the caller's
        // list is unchanged.
        command.insert(command.begin(), {"run", phone_, "--"});
        return Sim(command, input);
    }
    std::string Describe(const HostResult &result) {
        return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
    }
    // Makes the phone at phone_, from a description file if one is given and otherwise the
    // standard one. The assertion needs a void function, and a failure returns from Create only:
    // the calling test carries on and its later checks fail too.
    void Create(const std::string &description = "") {
        std::vector<std::string> args = {"create", phone_};
        if (!description.empty()) {
            std::ofstream(work_ + "/phone.txt") << description;
            args.insert(args.end(), {"--from", work_ + "/phone.txt"});
        }
        HostResult created = Sim(args);
        ASSERT_EQ(created.status, 0) << Describe(created);
    }

    std::string work_, phone_;
};

TEST_F(SimTool, CommittedItemsSurviveARebootAndTheCacheLastsUntilIt) {
    Create();
    // These two items are committed to the flash, while TEST_MODE below is set without --commit
    // and so lives only in the shared cache. The reboot has to keep the first two and lose the
    // third.
    EXPECT_EQ(OnPhone({"nvkeep", "set", "TEST_STATUS", "FAIL", "NVKEEP_POE_SELECTION", "1", "--commit"}).status, 0);
    EXPECT_EQ(OnPhone({"nvkeep", "set", "TEST_MODE", "1"}).status, 0);
    // The next program still sees the uncommitted value: same boot, same cache.
    EXPECT_EQ(OnPhone({"nvkeep", "get", "TEST_MODE"}).out, "TEST_MODE=1 [not committed]\n");

    HostResult reboot = Sim({"reboot", phone_});
    EXPECT_EQ(reboot.status, 0) << Describe(reboot);
    EXPECT_EQ(reboot.err, "") << "a sound store boots quietly";
    // The answers come in the order asked. TEST_MODE is back at 0 and without the "[not
    // committed]" mark, since the cache that held 1 ended with the boot.
    HostResult get = OnPhone({"nvkeep", "get", "TEST_STATUS", "NVKEEP_POE_SELECTION", "TEST_MODE"});
    EXPECT_EQ(get.out, "TEST_STATUS=FAIL\nNVKEEP_POE_SELECTION=1\nTEST_MODE=0\n") << Describe(get);
}

TEST_F(SimTool, StandardPhoneAnswersEveryQuery) {
    Create();
    HostResult versions = OnPhone({"nvkeep", "versions"});
    EXPECT_EQ(versions.status, 0) << Describe(versions);
    EXPECT_TRUE(Contains(versions.out, "0 single-image=boot-1.0.3\n")) << versions.out;
    EXPECT_TRUE(Contains(versions.out, "5 application-data=appdata-2.4.1\n")) << versions.out;
    EXPECT_EQ(OnPhone({"nvkeep", "app-type"}).out, "running=SIP\ninactive=H.323\n");
    // An item that cannot be read is marked in the list, so the absence of the mark covers all
    // listed items without naming them.
    HostResult list = OnPhone({"nvkeep", "list"});
    EXPECT_FALSE(Contains(list.out, "[unreadable]")) << list.out;
    EXPECT_EQ(OnPhone({"/sbin/fw_printenv", "-n", "ethaddr"}).out, "02:1a:2b:3c:4d:5e\n");
}

TEST_F(SimTool, DescriptionShapesThePhone) {
    // Items are given by number here and read back by name below: 203 is SN_UNIT, 9 is TEST_STATUS
    // and 113 is NVKEEP_POE_SELECTION. The doubled backslash in the file line puts \n as two
    // characters into the description, and the simulator turns them into a line break.
    Create("# a phone with the other application and a worn flash\n"
           "flash.bad = 20\n"
           "item.203 = NK24W77\n"
           "item.9 = RETEST\n"
           "item.113 = 3\n"
           "env.kelmo_HW_VER = V04\n"
           "running = h323\n"
           "rootfs.0 = h323\n"
           "rootfs.1 = sip\n"
           "version.pair0 = app-3.0.0\n"
           "file./KelmoDir/note = two\\nlines\n");
    EXPECT_EQ(OnPhone({"nvkeep", "get", "SN_UNIT", "TEST_STATUS", "NVKEEP_POE_SELECTION"}).out,
              "SN_UNIT=NK24W77\nTEST_STATUS=RETEST\nNVKEEP_POE_SELECTION=3\n");
    EXPECT_EQ(OnPhone({"nvkeep", "app-type"}).out, "running=H.323\ninactive=SIP\n");
    // The version was given for pair 0 and appears as the active pair's image, so pair 0 is the
    // active one on this phone.
    EXPECT_TRUE(Contains(OnPhone({"nvkeep", "versions"}).out, "1 active-pair-image=app-3.0.0\n"));
    EXPECT_EQ(OnPhone({"/sbin/fw_printenv", "-n", "kelmo_HW_VER"}).out, "V04\n");
    // The file holds exactly the described text: the escape became a line break, and no line break
    // was added at the end.
    EXPECT_EQ(OnPhone({"cat", "/KelmoDir/note"}).out, "two\nlines");
    // The pair image passes over the bad block and still verifies.
    HostResult partitions = OnPhone({"nvkeep", "partitions"});
    EXPECT_TRUE(Contains(partitions.out, "pair image 0        yes")) << partitions.out;
    EXPECT_TRUE(Contains(Sim({"flash", phone_}).out, "bad blocks: 20\n"));
}

// One description that must be refused: text is the whole file, and error is a part of the message
// expected on standard error.
struct BadDescription {
    const char *text;
    const char *error;
};
// The rows sit close to the limits. The item text has 28 characters, one more than allowed; the
// row that begins with an empty line shows that blank lines count in the line number; and /./sim
// and //sim must be recognised as /sim despite their spelling.
const BadDescription kBadDescriptions[] = {
    {"flash.blocks = 12\n", "line 1: flash.blocks must be 40..1024"},
    {"\nitem.50 = x\n", "line 2: item 50 is kept in no medium"},
    {"item.0 = 1234567890123456789012345678\n", "item text longer than 27 characters"},
    {"file./KelmoDir/../../../etc/passwd = x\n", "contains .."},
    {"file.relative = x\n", "is not absolute"},
    {"file./bin/evil = x\n", "is in /bin, which the host or the simulation provides"},
    {"file./usr/lib/x = x\n", "is in /usr"},
    {"file././sim/flash/image = x\n", "is in /sim"},
    {"file.//sim/flash/image = x\n", "is in /sim"},
    {"env.a/b = x\n", "may hold only letters, digits and _"},
    {"running = sip\nnonsense\n", "line 2: expected key = value"},
    {"colour = red\n", "unknown key \"colour\""},
    {"item.1 = \\q\n", "unknown escape \\q"},
};

TEST_F(SimTool, BadDescriptionIsRefusedWithItsLine) {
    for (const BadDescription &row : kBadDescriptions) {
        std::ofstream(work_ + "/phone.txt") << row.text;
        HostResult result = Sim({"create", phone_, "--from", work_ + "/phone.txt"});
        // Status 2 is for a request that is refused, as here and for usage errors; work that was
        // started and failed gives 1, as with the interrupted commit in the power cut test.
        EXPECT_EQ(result.status, 2) << row.text;
        EXPECT_TRUE(Contains(result.err, row.error)) << row.text << Describe(result);
        // All rows use the same phone folder, so a folder left behind by one row would also spoil
        // the next.
        EXPECT_FALSE(fs::exists(phone_)) << "no phone is made from a bad description: " << row.text;
    }
}

TEST_F(SimTool, StandardInputAndExitStatusPassThrough) {
    Create();
    EXPECT_EQ(OnPhone({"cat"}, "line one\nline two\n").out, "line one\nline two\n");
    // The bytes come from standard input and are read back by a second program, so this also shows
    // that raw writes last between commands. The read gives exactly four bytes with no line break.
    EXPECT_EQ(OnPhone({"nvkeep", "raw", "write", "16"}, "ABCD").status, 0);
    EXPECT_EQ(OnPhone({"nvkeep", "raw", "read", "16", "4"}).out, "ABCD");
    EXPECT_EQ(OnPhone({"/bin/sh", "-c", "exit 7"}).status, 7);
    // 127 is the shell's usual status for a command that is not found.
    EXPECT_EQ(OnPhone({"no-such-program"}).status, 127);
}

TEST_F(SimTool, OtherUsersAreNotRoot) {
    Create();
    // As at the phone's boot, a root program loads the cache first.
    ASSERT_EQ(OnPhone({"nvkeep", "list"}).status, 0);
    HostResult set = Sim({"run", phone_, "--uid", "1000", "--", "nvkeep", "set", "ID_DPOT", "1"});
    EXPECT_EQ(set.status, 2) << "refused, nothing changed";
    EXPECT_TRUE(Contains(set.err, "not root")) << Describe(set);
    // Reading is allowed to user 1000, and the value is still 64 after the refused attempt to set
    // it to 1.
    EXPECT_EQ(Sim({"run", phone_, "--uid", "1000", "--", "nvkeep", "get", "ID_DPOT"}).out, "ID_DPOT=64\n");
}

TEST_F(SimTool, PowerCutDuringACommitAndRecovery) {
    Create();
    // The cut is armed here and strikes during the next flash work, so it has to come before the
    // commit. With --after 0 the commit below cannot finish.
    ASSERT_EQ(Sim({"power-cut", phone_, "--after", "0"}).status, 0);
    HostResult commit = OnPhone({"nvkeep", "set", "NVKEEP_POE_SELECTION", "5", "--commit"});
    EXPECT_EQ(commit.status, 1) << Describe(commit);
    EXPECT_TRUE(Contains(Sim({"flash", phone_}).out, "power: lost")) << Sim({"flash", phone_}).out;

    // The boot runs nvkeep status, which finds the torn copy: the phone
    // boots, says that its store is degraded, and repairs it.
    HostResult reboot = Sim({"reboot", phone_});
    // A degraded store does not fail the reboot: the status is still 0, and the trouble shows in
    // the output only.
    ASSERT_EQ(reboot.status, 0) << Describe(reboot);
    EXPECT_TRUE(Contains(reboot.out, "store: degraded")) << Describe(reboot);
    EXPECT_TRUE(Contains(reboot.err, "nvkeep-sim: the phone booted with a degraded store (nvkeep status: 1): running nvkeep repair\n"))
        << Describe(reboot);
    EXPECT_TRUE(Contains(reboot.out, "store: sound\n")) << "the repair's verdict: " << Describe(reboot);
    // Status 0 means sound; the same command gave 1 during the boot, as the message above quotes
    // it.
    EXPECT_EQ(OnPhone({"nvkeep", "status"}).status, 0);
    // Sound across the next boot, which is quiet.
    HostResult again = Sim({"reboot", phone_});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "") << Describe(again);
    EXPECT_TRUE(Contains(Sim({"flash", phone_}).out, "power: on\n"));
    // One copy was torn; the phone comes up with the value from a sound copy.
    HostResult get = OnPhone({"nvkeep", "get", "-n", "NVKEEP_POE_SELECTION"});
    EXPECT_EQ(get.status, 0) << Describe(get);
    // Both the old value 0 and the new value 5 are correct after an interrupted commit. The test
    // accepts either, but nothing else.
    EXPECT_TRUE(get.out == "0\n" || get.out == "5\n") << get.out;
}

TEST_F(SimTool, BadBlockAndWearInTheFlashReport) {
    Create();
    ASSERT_EQ(Sim({"bad-block", phone_, "5"}).status, 0);
    // One bad block must not make the commit fail, since the other copies can still be written.
    EXPECT_EQ(OnPhone({"nvkeep", "set", "NVKEEP_POE_SELECTION", "4", "--commit"}).status, 0);
    std::string report = Sim({"flash", phone_}).out;
    EXPECT_TRUE(Contains(report, "bad blocks: 5\n")) << report;
    // Copies 1 and 3 took the commit, since copy 2 is bad.
    EXPECT_TRUE(Contains(report, "      4       1         1")) << report;
    EXPECT_TRUE(Contains(report, "      6       1         1")) << report;
    // The flash has 8388608 bytes in erase blocks of 131072, which makes 64 blocks numbered 0 to
    // 63, so 64 is the first number out of range.
    EXPECT_EQ(Sim({"bad-block", phone_, "64"}).status, 2) << "beyond the flash";
}

// A phone whose flash takes a NAND chip's time: the shipped profile or the
// user's own, kept with the phone; a commit then waits for two erases and
// two block programs (four of them at least 2 ms and 19 ms on typical SLC).
TEST_F(SimTool, NandTimingProfileMakesTheFlashTakeTheChipsTime) {
    HostResult created = Sim({"create", phone_, "--nand-timing=slc-typical"});
    ASSERT_EQ(created.status, 0) << Describe(created);
    // The profile is stored with the phone byte for byte, so later commands use it without being
    // given the option again.
    EXPECT_EQ(Slurp(phone_ + "/root/sim/flash/timing"), nvsim::kSlcTypicalProfile);
    // The steady clock is not moved by changes to the system time. The measured time also includes
    // starting the shell and the simulator, so only a lower bound can be checked.
    auto start = std::chrono::steady_clock::now();
    HostResult commit = OnPhone({"nvkeep", "set", "NVKEEP_POE_SELECTION", "2", "--commit"});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(commit.status, 0) << Describe(commit);
    // A block of 131072 bytes has 64 pages of 2048. One erase and one block program take 2.0 + 64
    // * 0.3012 = 21.28 ms, and two of each about 42.55 ms.
    EXPECT_GE(ms, 2 * (2.0 + 64 * 0.3012)) << "two erases and two programs of 64 pages";

    // slow.timing has the page and block size of the phone's flash and is accepted. wrong.timing
    // differs from it in these two sizes only, so they alone are the reason for its refusal;
    // broken.timing has a colon where the equals sign belongs.
    std::ofstream(work_ + "/slow.timing") << "page_size = 2048\nblock_size = 131072\nread_us = 60\n"
                                              "program_us = 900\nerase_us = 5000\nbus_mb_per_s = 12.5\n";
    std::ofstream(work_ + "/wrong.timing") << "page_size = 4096\nblock_size = 262144\nread_us = 60\n"
                                               "program_us = 900\nerase_us = 5000\nbus_mb_per_s = 12.5\n";
    std::ofstream(work_ + "/broken.timing") << "read_us: 60\n";
    HostResult own = Sim({"create", work_ + "/own", "--nand-timing=" + work_ + "/slow.timing"});
    EXPECT_EQ(own.status, 0) << Describe(own);
    EXPECT_EQ(Slurp(work_ + "/own/root/sim/flash/timing"), Slurp(work_ + "/slow.timing"));
    const std::pair<std::string, std::string> refused[] = {
        {"wrong.timing", "the phone's flash has pages of 2048 bytes and erase blocks of 131072"},
        {"broken.timing", "line 1: not a \"key = value\" line"},
    };
    for (const auto &[file, reason] : refused) {
        HostResult result = Sim({"create", work_ + "/" + file + ".phone", "--nand-timing=" + work_ + "/" + file});
        EXPECT_EQ(result.status, 2) << file;
        EXPECT_EQ(result.err, "nvkeep-sim: NAND timing " + work_ + "/" + file + ": " + reason + "\n");
        // device.conf is what makes a folder a phone for the other commands, so its absence means
        // that no usable phone was left.
        EXPECT_FALSE(fs::exists(work_ + "/" + file + ".phone/device.conf")) << file;
    }
}

TEST_F(SimTool, UsageErrors) {
    EXPECT_EQ(Sim({}).status, 2);
    EXPECT_EQ(Sim({"fly", phone_}).status, 2);
    EXPECT_EQ(Sim({"run", phone_}).status, 2);
    EXPECT_EQ(Sim({"power-cut", phone_}).status, 2);
    std::string notPhone = work_ + "/nothing-here";
    for (const char *command : {"reboot", "run", "flash"}) {
        // command is a char pointer, and comparing it with a std::string compares the text instead
        // of the addresses. run gets a program to start, because without one it would be refused
        // for its usage before the missing phone is noticed.
        HostResult missing = command == std::string("run") ? Sim({command, notPhone, "--", "true"}) : Sim({command, notPhone});
        EXPECT_EQ(missing.status, 2) << command;
        EXPECT_EQ(missing.err, "nvkeep-sim: " + notPhone + " is not a simulated phone (it has no device.conf); make one with: nvkeep-sim create " +
                                   notPhone + "\n") << command;
    }
    // An option where the folder goes is not taken for a folder name.
    EXPECT_EQ(Sim({"create", phone_, "--nand-timing="}).status, 2);
    HostResult option = Sim({"create", "-x"});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, "nvkeep-sim: \"-x\" looks like an option, not a phone folder (write ./-x for such a name)\n");
    // A relative path, looked up in the test's own working folder, which is also where Sim starts
    // the simulator when no folder is given.
    EXPECT_FALSE(fs::exists("-x"));
    EXPECT_EQ(Sim({"--help"}).status, 0);
}

// Its messages carry its own name and say what is wrong in the user's terms.
TEST_F(SimTool, MessagesNameTheSimulatorAndTheProblem) {
    Create();
    // One name is searched for on the phone's PATH and one is a full path; both must give the same
    // message, with the name as the user typed it.
    for (const char *program : {"no-such-program", "/no/such/program"}) {
        HostResult missing = OnPhone({program, "arg"});
        EXPECT_EQ(missing.status, 127) << Describe(missing);
        EXPECT_EQ(missing.err, std::string("nvkeep-sim: ") + program + ": no such program on the phone\n") << Describe(missing);
    }
    // Not root: said once, before anything is touched.
    for (std::vector<std::string> args : {std::vector<std::string>{"create", work_ + "/other"},
                                          {"run", phone_, "--", "true"}, {"reboot", phone_}, {"flash", phone_}}) {
        // Sim always starts the simulator directly, so the command line is built by hand here to
        // put setpriv in front, which drops to user and group 65534 and clears the other groups.
        std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             clitest::SimToolPath()};
        asNobody.insert(asNobody.end(), args.begin(), args.end());
        std::string command;
        for (const std::string &arg : asNobody) command += Quote(arg) + " ";
        // The calling shell opens the error file before setpriv changes the user, so user 65534
        // needs no right to write in the test's folder. mkdtemp made that folder for its owner
        // only, so the simulator must report the missing rights before it looks at the phone.
        command += "2>" + Quote(work_ + "/err");
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0];
        EXPECT_EQ(Slurp(work_ + "/err"), "nvkeep-sim: " + args[0] + " needs root: the simulated phone mounts file "
                                         "systems and runs in namespaces (run it as root, e.g. with sudo)\n");
    }
    EXPECT_FALSE(fs::exists(work_ + "/other"));
    // A failure inside the simulated device is the simulator's.
    std::ofstream(work_ + "/a-file") << "";
    // a-file is a plain file, so no folder can be made below it, even by root. The request itself
    // is valid, hence status 1 and not 2.
    HostResult broken = Sim({"create", work_ + "/a-file/phone"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "nvkeep-sim: cannot create " + work_ + "/a-file/phone: Not a directory\n");
}

TEST_F(SimTool, TheUsersOwnProgramsAndFilesRunOnThePhone) {
    Create();
    fs::create_directories(work_ + "/build");
    // The script writes to a relative path, so the result lands in the folder it was started in.
    // It also calls nvkeep by name, which shows that a user's program finds the phone's tools.
    std::ofstream(work_ + "/build/my-app") << "#!/bin/sh\necho \"$(pwd) $(nvkeep get -n NVKEEP_ACTIVEPAIR)\" > result\n";
    fs::permissions(work_ + "/build/my-app", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The current folder, at the same path, writable; the program runs there.
    HostResult own = Sim({"run", phone_, "--", "./build/my-app"}, "", work_);
    EXPECT_EQ(own.status, 0) << Describe(own);
    // The result is read on the host: the program saw the same path as its current folder, and its
    // write went through to the real one.
    EXPECT_EQ(Slurp(work_ + "/result"), work_ + " 0\n");
    // Without the current folder the program starts in the phone's root folder.
    EXPECT_EQ(Sim({"run", phone_, "--no-cwd", "--", "/bin/sh", "-c", "pwd"}, "", work_).out, "/\n");

    // --bind, at another path or the same, more than once.
    fs::create_directories(work_ + "/data");
    std::ofstream(work_ + "/data/in.txt") << "bound\n";
    // data:/mnt/data gives a host folder and its place on the phone; build has no colon and
    // appears at its own path. The && chain writes out.txt only if reading and listing worked
    // first.
    HostResult bound = Sim({"run", phone_, "--no-cwd", "--bind", work_ + "/data:/mnt/data", "--bind", work_ + "/build", "--",
                            "/bin/sh", "-c", "cat /mnt/data/in.txt && ls " + Quote(work_ + "/build") + " && echo out > /mnt/data/out.txt"});
    EXPECT_EQ(bound.out, "bound\nmy-app\n") << Describe(bound);
    EXPECT_EQ(Slurp(work_ + "/data/out.txt"), "out\n");
    // A bind may not cover a folder that belongs to the phone. It is refused before the program
    // runs, with the exact reason and a pointer to the help.
    HostResult over = Sim({"run", phone_, "--bind", work_ + "/data:/KelmoDir", "--", "true"});
    EXPECT_EQ(over.status, 2);
    EXPECT_EQ(over.err, "nvkeep-sim: --bind: /KelmoDir is part of the phone itself\nTry 'nvkeep-sim --help'.\n");
}

TEST_F(SimTool, ThePhonesOwnToolsComeFirst) {
    Create();
    EXPECT_EQ(OnPhone({"/bin/sh", "-c", "command -v fw_printenv"}).out, "/sbin/fw_printenv\n");
    // Quote keeps the host's shell from expanding $PATH, so it is the shell on the phone that
    // expands it.
    EXPECT_EQ(OnPhone({"/bin/sh", "-c", "echo $PATH | cut -d: -f1,2"}).out, "/sbin:/usr/sbin\n");
}

// The library's shared region differs in size between x86_64 and armhf, so
// a program that links it runs only on a phone of its own kind.
TEST_F(SimTool, ProgramsAndPhonesOfTheOtherKindAreRefusedWithTheHint) {
#if defined(__arm__)
    const uint16_t otherMachine = 62;  // EM_X86_64
    const std::string other = "x86_64", own = "armhf", otherSim = "build/native/bin/nvkeep-sim";
#else
    const uint16_t otherMachine = 40;  // EM_ARM
    const std::string other = "armhf", own = "x86_64", otherSim = "build/armhf/bin/nvkeep-sim";
#endif
    Create();
    // An ELF header of the other machine, linking the library; a program of
    // the other machine that does not link it is someone else's (the host's
    // shell on an armhf phone).
    auto program = [&](const std::string &name, bool links) {
        // The literal is split after \x7f because the E that follows would be read as another hex
        // digit. Seven identification bytes and 11 zeros make 18 bytes, which puts the next two at
        // offset 18, where an ELF header keeps its machine number.
        std::string elf = std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(11, '\0');
        // The low byte goes first, as the header declares little-endian data: 40 is written as
        // 0x28, 0x00.
        elf += static_cast<char>(otherMachine & 0xff);
        elf += static_cast<char>(otherMachine >> 8);
        // The library's name stands here as plain text, with no dynamic section behind it. That is
        // enough for the simulator to tell the two programs apart.
        elf += std::string(64, '\0') + (links ? "libnvkeep.so.1" : "libc.so.6");
        std::ofstream(work_ + "/" + name, std::ios::binary) << elf;
        fs::permissions(work_ + "/" + name, fs::perms::owner_all);
    };
    program("cross-app", true);
    program("cross-tool", false);
    HostResult cross = Sim({"run", phone_, "--", "./cross-app"}, "", work_);
    EXPECT_EQ(cross.status, 2);
    EXPECT_EQ(cross.err, "nvkeep-sim: ./cross-app is built for " + other + ", and " + phone_ + " is an " + own +
                             " phone: the library's shared region has another size there, so the program would find no "
                             "cache. Make a phone of its kind with " + otherSim + " create DIR\n") << Describe(cross);
    // Only the message is checked here and not the status, as the file holds no code that could
    // run.
    HostResult notLinking = Sim({"run", phone_, "--", "./cross-tool"}, "", work_);
    EXPECT_FALSE(Contains(notLinking.err, "is built for")) << Describe(notLinking);

    // A phone made by the other kind's nvkeep-sim.
    std::ofstream(phone_ + "/kind", std::ios::trunc) << other << "\n";
    // run, reboot and flash must each check the phone's kind before they do anything with it, and
    // give the same message.
    for (const char *command : {"run", "reboot", "flash"}) {
        HostResult refused = command == std::string("run") ? Sim({command, phone_, "--", "true"}) : Sim({command, phone_});
        EXPECT_EQ(refused.status, 2) << command;
        EXPECT_EQ(refused.err, "nvkeep-sim: " + phone_ + " is an " + other + " phone, and this nvkeep-sim is the " + own +
                                   " one: the library's shared region has another size there. Use " + otherSim +
                                   " for this phone\n") << command;
    }
}

TEST_F(SimTool, AfterABootAnyUsersFirstProgramFindsTheCacheLoaded) {
    Create();
    // The first round runs straight after create and the second after a reboot, so both ways of
    // booting must load the cache. User 1000 is the first to run a program each time, with no root
    // program before it as in OtherUsersAreNotRoot.
    for (int boot = 0; boot < 2; ++boot) {
        HostResult get = Sim({"run", phone_, "--uid", "1000", "--", "nvkeep", "get", "ID_DPOT", "NVKEEP_ACTIVEPAIR", "SN_UNIT"});
        EXPECT_EQ(get.status, 0) << Describe(get);
        EXPECT_TRUE(Contains(get.out, "ID_DPOT=64\nNVKEEP_ACTIVEPAIR=0\nSN_UNIT=")) << Describe(get);
        ASSERT_EQ(Sim({"reboot", phone_}).status, 0);
    }
}

TEST_F(SimTool, FlashDumpAndWrite) {
    Create();
    std::string saved = work_ + "/saved.img";
    HostResult dump = Sim({"flash", phone_, "dump", saved});
    EXPECT_EQ(dump.status, 0) << Describe(dump);
    // A dump is an exact copy of the image file, and that makes it usable for write later on.
    EXPECT_EQ(Slurp(saved), Slurp(phone_ + "/root/sim/flash/image"));
    ASSERT_EQ(OnPhone({"nvkeep", "set", "NVKEEP_POE_SELECTION", "4", "--commit"}).status, 0);
    // The saved flash back: after a reboot the old value is read again.
    ASSERT_EQ(Sim({"flash", phone_, "write", saved}).status, 0);
    // The shared cache still holds 4 after the flash is replaced, so the old value can be read
    // only after a boot has loaded the cache again.
    ASSERT_EQ(Sim({"reboot", phone_}).status, 0);
    EXPECT_EQ(OnPhone({"nvkeep", "get", "-n", "NVKEEP_POE_SELECTION"}).out, "0\n");
    // The text has nine characters, which is the size that the message below reports. An image
    // must have the flash's exact size.
    std::ofstream(work_ + "/short.img") << "too short";
    HostResult refused = Sim({"flash", phone_, "write", work_ + "/short.img"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(Contains(refused.err, "has 9 bytes, the flash 8388608; nothing was written")) << Describe(refused);
}

// A link that a program on the phone puts at the flash image's place is
// not followed by dump or write; a written image starts without the torn
// pages that a power cut left in the old one.
TEST_F(SimTool, FlashDumpAndWriteFollowNoLinkAndClearTheMarks) {
    Create();
    const std::string saved = work_ + "/saved.img";
    ASSERT_EQ(Sim({"flash", phone_, "dump", saved}).status, 0);
    ASSERT_EQ(Sim({"power-cut", phone_, "--after", "0"}).status, 0);
    // The result is left unchecked: the commit is expected to fail from the cut, and it is run
    // only to leave a torn block behind.
    OnPhone({"nvkeep", "set", "NVKEEP_POE_SELECTION", "5", "--commit"});
    // Looked at before a reboot, whose repair would rewrite the torn block.
    ASSERT_TRUE(Contains(Sim({"flash", phone_}).out, "  64\n")) << Sim({"flash", phone_}).out;  // a torn block
    ASSERT_EQ(Sim({"flash", phone_, "write", saved}).status, 0);
    // The report is taken before the reboot, so it is the write that cleared the torn pages and
    // not the repair at boot.
    const std::string report = Sim({"flash", phone_}).out;
    EXPECT_FALSE(Contains(report, "  64\n")) << report;
    ASSERT_EQ(Sim({"reboot", phone_}).status, 0);
    HostResult get = OnPhone({"nvkeep", "get", "-n", "NVKEEP_POE_SELECTION"});
    // The saved image is from before the interrupted commit, so the value must be 0. The 5 that
    // PowerCutDuringACommitAndRecovery also accepts would be wrong here.
    EXPECT_EQ(get.out, "0\n") << Describe(get);

    const std::string image = phone_ + "/root/sim/flash/image";
    const std::string target = work_ + "/target";
    std::ofstream(target) << "host file";
    // The real image is moved away and a link to a host file takes its place, as a program on the
    // phone could arrange it.
    fs::rename(image, work_ + "/image.kept");
    fs::create_symlink(target, image);
    EXPECT_NE(Sim({"flash", phone_, "dump", work_ + "/dumped"}).status, 0);
    // This holds both when dump made no file and when it left one without the target's contents,
    // because a missing file reads as empty.
    EXPECT_FALSE(Contains(Slurp(work_ + "/dumped"), "host file"));
    EXPECT_NE(Sim({"flash", phone_, "write", saved}).status, 0);
    // The failed write must also leave the link's target as it was; the nonzero status alone would
    // not show that.
    EXPECT_EQ(Slurp(target), "host file");
}

TEST_F(SimTool, HelpForEveryCommandAndVersion) {
    for (const char *command : {"create", "run", "shell", "reboot", "power-cut", "bad-block", "flash"}) {
        HostResult help = Sim({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        // rfind with position 0 can match only at the very start, so this checks that the help
        // begins with the usage line of this command.
        EXPECT_EQ(help.out.rfind(std::string("usage: nvkeep-sim ") + command + " ", 0), 0u) << help.out;
        EXPECT_TRUE(Contains(help.out, "flash image in DIR/root/sim/flash/image")) << help.out;
        EXPECT_TRUE(Contains(help.out, "request log in DIR/root/sim/flash/log")) << help.out;
        EXPECT_EQ(Sim({"help", command}).out, help.out);
    }
    EXPECT_FALSE(fs::exists("--help")) << "create --help makes no folder";
    // The numbers come from the library's header that this test is built with, so the simulator
    // must report the same version.
    EXPECT_EQ(Sim({"--version"}).out, "nvkeep-sim " + std::to_string(NVKEEP_VERSION_MAJOR) + "." +
                                         std::to_string(NVKEEP_VERSION_MINOR) + "." + std::to_string(NVKEEP_VERSION_PATCH) + "\n");
}

}  // namespace
