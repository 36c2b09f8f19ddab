// The ground floor reaching up through a relative path that climbs out of its folder: the compiler finds it
// beside this file, so check-layers must refuse it as it refuses the same header named from the root.
#pragma once
#include "../sandbox/backend.hpp"
