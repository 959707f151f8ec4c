// placeholder until the factory area lands
#include "tiers.h"
namespace nvkeep {
int ReadFactoryItems(ItemRecord *, uint32_t, uint32_t) { return -1; }
int WriteFactoryItems(ItemRecord *, uint32_t, uint32_t) { return -1; }
}  // namespace nvkeep
