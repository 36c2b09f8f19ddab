// Moved to base/async; kept while the tunnel code still includes it from here.
#pragma once

#include "base/async/time.hpp"

namespace wardend::tunnel {
using async::within;
}  // namespace wardend::tunnel
