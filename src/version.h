// SPDX-License-Identifier: MIT
// Kept only for version.cpp, until it includes active_pair.h.
#pragma once

#include "active_pair.h"
