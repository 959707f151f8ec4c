// SPDX-License-Identifier: MIT
// The message handler and the store report of the extension: a handler
// sees the very lines that standard output shows without one, in their
// order, each with the call that reported it; the report prints nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using nvtest::Calls;
using nvtest::PhoneDescription;

// Calls that report something, of every family.
const std::vector<std::vector<std::string>> kCallLists = {
    {"read-null 0", "read 999", "read 0 1", "write 300 x", "writecommit 5 0123456789012345678901234567890"},
    {"name 50", "index nosuch", "index-null", "foreach-null", "cancel"},
    {"pread 99 10", "meta 9 10", "version 9 10", "version-raw 0 0"},
    {"rawread 114650 100", "rbuf 100 2000", "wbuf 300 00"},
};

TEST(MessageHandler, SeesTheLinesStdoutShowsInTheirOrder) {
    nvsim::Device device(PhoneDescription());
    Calls(device, {"echo loaded"});  // the load's messages stay out of the comparison
    for (const std::vector<std::string> &calls : kCallLists) {
        SCOPED_TRACE(calls.front());
        const std::string printed = Calls(device, calls);
        ASSERT_NE(printed.rfind("= ", 0), 0u) << "the first call reports something: " << printed;
        std::vector<std::string> handled = {"handler print"};
        handled.insert(handled.end(), calls.begin(), calls.end());
        std::string through = Calls(device, handled);
        const std::string installed = "= handler print -> 0\n";
        ASSERT_EQ(through.rfind(installed, 0), 0u) << through;
        EXPECT_EQ(through.substr(installed.size()), printed);
    }
}

TEST(MessageHandler, NamesTheCallThatReported) {
    nvsim::Device device(PhoneDescription());
    Calls(device, {"echo loaded"});
    EXPECT_EQ(Calls(device, {"handler calls", "read-null 0", "pread 99 10", "index nosuch", "handler off", "read-null 0"}),
              "= handler calls -> 0\n"
              "  message NvKeep_Read: libnvkeep (line N of NvKeep_Read in nvkeep): Value of buffer is NULL\n"
              "= read-null 0 -> -1\n"
              "  message Flash_Partition_Read: Flash_Partition_Read on partition 99 returns -1\n"
              "= pread 99 10 -> -1\n"
              "  message NvKeep_NameToIndex: libnvkeep (line N of NvKeep_NameToIndex in nvkeep): Name \"nosuch\" not found\n"
              "= index nosuch -> -1\n"
              "= handler off -> 0\n"
              "libnvkeep (line N of NvKeep_Read in nvkeep): Value of buffer is NULL\n"
              "= read-null 0 -> -1\n");
}

// The report reads every medium and prints nothing of what it finds; a
// process that may not read the flash gets "not permitted", no damage.
TEST(StoreReport, PrintsNothingAndTellsWhatItMayNotRead) {
    nvsim::Device device(PhoneDescription());
    EXPECT_EQ(Calls(device, {"report"}),
              "= report -> 0 region=1 problem=0 loaded=1 base=0 base_partition=4 copies=0,0,0 writer=0\n");
    nvsim::RunOptions user;
    user.uid = device.unprivilegedUid();
    user.gid = device.craftGid();
    EXPECT_EQ(Calls(device, {"report"}, user),
              "= report -> 0 region=2 problem=0 loaded=1 base=3 base_partition=-1 copies=6,6,6 writer=0\n");
    user.gid = device.unprivilegedUid();
    nvsim::RunResult outsider = device.call({"report"}, user);
    EXPECT_NE(outsider.out.find("= report -> 0 region=0 problem=2 loaded=0 base=3 base_partition=-1 copies=6,6,6 writer=3\n"),
              std::string::npos)
        << outsider.out;
}

}  // namespace
