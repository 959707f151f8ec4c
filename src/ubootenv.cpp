// Import of five identity items from the boot loader's environment, read
// with the environment tool when a new cache is loaded. Never written back.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "tiers.h"

namespace nvkeep {
namespace {

constexpr const char *kLogUnit = "ubootenv";
constexpr size_t kCommandSize = 100;
constexpr size_t kValueSize = 100;

struct BootEnvRow {
    uint32_t dataIndex;
    const char *variable;
};

constexpr BootEnvRow BootEnvTable[] = {
    {201, "kelmo_ID_LCD_GLASS"},
    {202, "ethaddr"},
    {207, "kelmo_MODEL_NUM"},
    {208, "kelmo_HW_VER"},
    {209, "kelmo_GEN_VER"},
};

}  // namespace

// For each variable, the first line of the tool's answer without its
// newline goes into the item; a failed row leaves its item untouched and
// does not stop the others.
int ReadEnv(ItemRecord *items) {
    int result = 0;
    for (const auto &row : BootEnvTable) {
        char command[kCommandSize];
        int needed = snprintf(command, sizeof command, "/sbin/fw_printenv -n %s 2> /dev/null", row.variable);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            NVLOG("cmd buffer too small\n");
            result = -1;
            continue;
        }
        FILE *pipe = popen(command, "re");
        if (pipe == nullptr) {
            NVLOG("popen(\"%s\") failed: errno=%d\n", command, errno);
            result = -1;
            continue;
        }
        char value[kValueSize];
        if (fgets(value, static_cast<int>(sizeof value), pipe) != nullptr) {
            size_t length = strlen(value);
            if (length > 0 && value[length - 1] == '\n') value[length - 1] = '\0';
        } else if (feof(pipe)) {
            value[0] = '\0';
        } else {
            NVLOG("fgets() failed: errno=%d\n", errno);
            pclose(pipe);
            result = -1;
            continue;
        }
        pclose(pipe);
        // A value too long for an item is reported by StoreItem and skipped.
        StoreItem(value, &items[row.dataIndex]);
    }
    return result;
}

}  // namespace nvkeep
