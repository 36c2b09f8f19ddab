// Two headers of one floor that include each other: check-layers must refuse this tree.
#pragma once
#include "image/guard.hpp"
