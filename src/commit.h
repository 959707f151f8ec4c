// SPDX-License-Identifier: MIT
// Kept only for buffer.cpp and nvkeep.cpp, until they include tiers.h,
// which declares the commit step.
#pragma once

#include "tiers.h"
