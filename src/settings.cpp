// placeholder until the settings blocks land
#include "tiers.h"
namespace nvkeep {
int ReadFlashItems(ItemRecord *, uint32_t, uint32_t) { return -1; }
int WriteFlashItems(ItemRecord *, uint32_t, uint32_t) { return -1; }
}  // namespace nvkeep
