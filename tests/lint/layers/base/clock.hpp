// The ground floor reaching up to a floor above it: check-layers must refuse this tree.
#pragma once
#include "sandbox/backend.hpp"
