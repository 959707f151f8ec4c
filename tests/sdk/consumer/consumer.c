#include <nvkeep.h>

int main(void) {
    const char *name = 0;
    return NvKeep_IndexToName(100, &name);
}
