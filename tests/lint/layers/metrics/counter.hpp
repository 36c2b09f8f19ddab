// A folder that no floor is given to, reaching the top of the sandbox floor: check-layers must refuse the folder
// itself, as a floor-less folder could include any floor.
#pragma once
#include "sandbox/backend.hpp"
