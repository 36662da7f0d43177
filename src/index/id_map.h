#pragma once
// The id table moved to core/id_map.h; this name stays until every index
// includes it from there.

#include "core/id_map.h"
