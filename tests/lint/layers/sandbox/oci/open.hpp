// A tier reaching back up to the face that sees every tier.
#pragma once
#include "sandbox/backend.hpp"
