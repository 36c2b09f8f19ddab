// Moved to base/async; kept while the tunnel code still includes it from here.
#pragma once

#include "base/async/run_on.hpp"

namespace wardend::tunnel {
using async::run_on;
}  // namespace wardend::tunnel
