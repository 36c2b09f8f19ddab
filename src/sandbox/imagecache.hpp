// The image cache's view of the disk it lives on. The pull-floor check and `doctor` measure the free space of
// the images directory, which may not exist yet, through its nearest existing ancestor.
#pragma once

#include <filesystem>

namespace wardend::sandbox {

// `path` itself when it exists (links followed), else its nearest existing ancestor; "/" when none exists.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

}  // namespace wardend::sandbox
