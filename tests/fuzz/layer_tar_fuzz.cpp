// A layer blob as a registry can hand it over, on arbitrary bytes. The first byte picks the variant (plain
// tar or gzip) and where the image's shared byte total starts (from 0 up to just below its limit). Reading
// either succeeds or refuses with a TarError; the guard never charges more than it was given or allowed, each
// entry yields exactly its size, and the path helpers the unpack applies to each entry keep their promises.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "image/tar.hpp"
#include "image/unpack.hpp"

namespace {

using namespace wardend::image;

bool has_dot_dot(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
  return false;
}

void check_path_helpers(const std::string& path) {
  std::string quoted = quote_path(path);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  check(wardend::text::is_valid_utf8(quoted));
  for (unsigned char c : quoted) check(c >= 0x20 && c != 0x7f);
  if (check_entry_path(path)) return;
  check(!path.starts_with('/') && !has_dot_dot(path));
  if (std::optional<std::string> target = whiteout_target(path)) {
    // What a whiteout removes stays beneath the destination and never names it or its parent.
    check(!target->starts_with('/') && !has_dot_dot(*target) && *target != ".");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::byte> blob(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const bool gzip = (mode & 1) != 0;
  const std::uint64_t start = (mode & 2) != 0 ? image_byte_limit - (static_cast<std::uint64_t>(mode >> 2) << 9) : 0;
  const std::uint64_t allowance = LayerGuard::default_allowance(blob.size());
  std::uint64_t total = start;
  try {
    LayerGuard guard = gzip ? LayerGuard::gzip(blob, allowance, total) : LayerGuard::plain(blob, total);
    TarReader reader(guard);
    TarEntry entry;
    while (reader.next(entry)) {
      check_path_helpers(entry.path);
      if (entry.link) check_path_helpers(*entry.link);
      (void)entry_mode_owner(entry.header);
      std::uint64_t got = 0;
      for (auto part = reader.read(4096); !part.empty(); part = reader.read(4096)) {
        check(part.size() <= 4096);
        got += part.size();
      }
      check(got == entry.size);
    }
  } catch (const TarError&) {
  }
  // The read that passes the limit is charged before it is refused: at most one block beyond.
  check(total >= start && total <= image_byte_limit + tar_block_size);
  check(total - start <= (gzip ? allowance : blob.size()));
  return 0;
}
