// SPDX-License-Identifier: MIT
// nvkeep repair and nvkeep watch on a simulated phone: the repair of a torn
// copy makes the store sound for status, across a reboot; watch sees a
// change that another process makes, and ends by its count or time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "cli_support.h"
#include "flash_support.h"

using namespace clitest;

namespace {

nvsim::RunResult Tool(nvsim::Device &phone, std::vector<std::string> args, const nvsim::RunOptions &options = {}) {
    args.insert(args.begin(), ToolPath());
    return phone.run(args, options);
}

std::string Describe(const nvsim::RunResult &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// A phone whose settings copy in partition 5 was cut in its program: its
// records are there, its raw region is not.
nvsim::FlashImage TornCopyImage() {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    image.setRawRegion(5, std::vector<uint8_t>(114656, 0xFF), false);
    return image;
}

}  // namespace

TEST(CliRepair, TornCopyIsSoundAfterTheRepairAndStaysSo) {
    nvsim::Device phone(PhoneDescription(TornCopyImage()));
    nvsim::RunResult status = Tool(phone, {"status"});
    ASSERT_EQ(status.status, 1) << Describe(status);
    EXPECT_NE(status.err.find("the settings copy in partition 5 is raw-damaged: run nvkeep repair"), std::string::npos) << Describe(status);

    nvsim::RunResult repair = Tool(phone, {"repair"});
    EXPECT_EQ(repair.status, 0) << Describe(repair);
    EXPECT_EQ(repair.out,
              "settings copies: rewrote partition 5\n"
              "block 0: whole\n"
              "store: sound\n");
    EXPECT_EQ(repair.err, "Repaired the settings copy in partition 5\n") << "the library's message, on stderr";
    EXPECT_EQ(Tool(phone, {"status"}).status, 0) << Describe(Tool(phone, {"status"}));

    phone.reboot();
    EXPECT_EQ(Tool(phone, {"status"}).status, 0);
    repair = Tool(phone, {"--json", "repair"});
    EXPECT_EQ(repair.status, 0) << Describe(repair);
    EXPECT_NE(repair.out.find("\"rewritten\":[],\"not_whole\":[],\"block0\":\"whole\",\"sound\":true"), std::string::npos)
        << repair.out;
}

TEST(CliRepair, RefusedToOtherUsersAndReportsWhatIsLeft) {
    nvsim::Device phone(PhoneDescription(TornCopyImage()));
    nvsim::RunOptions user;
    user.uid = phone.unprivilegedUid();
    user.gid = phone.craftGid();
    nvsim::RunResult refused = Tool(phone, {"repair"}, user);
    EXPECT_EQ(refused.status, 2) << Describe(refused);

    phone.flash().faults[flashtest::BlockOf(5)].eraseErrno = EIO;
    nvsim::RunResult repair = Tool(phone, {"repair"});
    EXPECT_EQ(repair.status, 1) << Describe(repair);
    EXPECT_NE(repair.out.find("store: still degraded\n"), std::string::npos) << Describe(repair);
    EXPECT_NE(repair.err.find("nvkeep: degraded: the settings copy in partition 5 is still not whole\n"), std::string::npos)
        << Describe(repair);
}

// The boot's init script (which the systemd unit runs too) finds the torn
// copy, says so and repairs it; the next boot finds the store sound.
TEST(CliRepair, BootScriptRepairsADegradedStore) {
    nvsim::Device phone(PhoneDescription(TornCopyImage()));
    // The script as it stands in the source, with the build's tool in place of
    // the installed path.
    std::ifstream file(std::string(NVKEEP_SOURCE_DIR) + "/boot/S05nvkeep");
    std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string installed = "@NVKEEP_TOOL@";
    for (size_t at; (at = script.find(installed)) != std::string::npos;) script.replace(at, installed.size(), ToolPath());
    phone.writeFile("/tmp/S05nvkeep", script, 0755);
    nvsim::RunResult boot = phone.run({"/bin/sh", "/tmp/S05nvkeep", "start"});
    EXPECT_EQ(boot.status, 0) << Describe(boot);
    EXPECT_NE(boot.out.find("nvkeep: the store is degraded at boot: running nvkeep repair\n"), std::string::npos)
        << Describe(boot);
    EXPECT_NE(boot.out.find("settings copies: rewrote partition 5\n"), std::string::npos) << Describe(boot);

    phone.reboot();
    boot = phone.run({"/bin/sh", "/tmp/S05nvkeep", "start"});
    EXPECT_EQ(boot.status, 0) << Describe(boot);
    EXPECT_EQ(boot.out.find("repair"), std::string::npos) << Describe(boot);
    EXPECT_NE(boot.out.find("store: sound\n"), std::string::npos) << Describe(boot);
}

// watch --count 1 prints the change that another process's set makes, and
// ends; without a change it ends at its time-out.
TEST(CliWatch, SeesAnotherProcessesSet) {
    nvsim::Device phone(PhoneDescription());
    Tool(phone, {"get", "NVKEEP_POE_SELECTION"});  // the load
    nvsim::Process watch = phone.start({ToolPath(), "watch", "--count", "1", "--timeout", "20", "NVKEEP_POE_SELECTION", "120"});
    phone.call({"sleep 300"});  // the watch holds its generation by now
    nvsim::RunResult other = Tool(phone, {"set", "NVKEEP_SERIALMODE", "3"});  // not watched
    ASSERT_EQ(other.status, 0) << Describe(other);
    nvsim::RunResult set = Tool(phone, {"set", "NVKEEP_POE_SELECTION", "7"});
    ASSERT_EQ(set.status, 0) << Describe(set);
    const auto sent = std::chrono::steady_clock::now();
    nvsim::RunResult seen = phone.wait(watch);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << "woken by the set, not the time-out";
    EXPECT_EQ(seen.status, 0) << Describe(seen);
    EXPECT_EQ(seen.out, "NVKEEP_POE_SELECTION=7 [not committed]\n");
}

TEST(CliWatch, EndsAtItsTimeOutAndSpeaksJson) {
    nvsim::Device phone(PhoneDescription());
    nvsim::RunResult quiet = Tool(phone, {"watch", "--timeout", "0.2"});
    EXPECT_EQ(quiet.status, 0) << Describe(quiet);
    EXPECT_EQ(quiet.out, "");
    nvsim::RunResult short_ = Tool(phone, {"watch", "--count=1", "--timeout=0.2", "120"});
    EXPECT_EQ(short_.status, 1) << Describe(short_);
    EXPECT_EQ(short_.err, "nvkeep: timed out after 0.2 s with 0 of 1 changes\n");
    EXPECT_EQ(Tool(phone, {"watch", "--count", "0"}).status, 2);
    EXPECT_EQ(Tool(phone, {"watch", "--timeout", "soon"}).status, 2);

    nvsim::Process watch = phone.start({ToolPath(), "--json", "watch", "--count", "2", "--timeout", "20", "NVKEEP_POE_SELECTION"});
    phone.call({"sleep 300"});
    ASSERT_EQ(Tool(phone, {"set", "NVKEEP_POE_SELECTION", "5"}).status, 0);
    ASSERT_TRUE(phone.waitForOutput(watch, "\n", 10000));
    ASSERT_EQ(Tool(phone, {"commit"}).status, 0);
    nvsim::RunResult seen = phone.wait(watch);
    EXPECT_EQ(seen.status, 0) << Describe(seen);
    // The write, then the commit that clears its mark.
    EXPECT_EQ(seen.out,
              "{\"index\":113,\"name\":\"NVKEEP_POE_SELECTION\",\"readable\":true,\"value\":\"5\",\"committed\":false,"
              "\"item\":\"NVKEEP_POE_SELECTION\"}\n"
              "{\"index\":113,\"name\":\"NVKEEP_POE_SELECTION\",\"readable\":true,\"value\":\"5\",\"committed\":true,"
              "\"item\":\"NVKEEP_POE_SELECTION\"}\n");
}
