#include "sandbox/imagecache.hpp"

#include <sys/stat.h>

namespace wardend::sandbox {

std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  return "/";
}

}  // namespace wardend::sandbox
