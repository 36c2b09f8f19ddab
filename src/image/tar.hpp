// Reading a layer's tar stream as a registry hands it over, which is hostile input. `LayerGuard` stands
// between the blob and the reader: it inflates a gzip layer, charges every uncompressed byte against the
// layer's expansion allowance and the image-wide byte total, and inspects every 512-byte block that looks
// like a tar header (file contents included) for sparse and oversized extension entries. `TarReader` reads
// ustar, GNU (long names, base-256 numbers) and PAX archives through it, one entry at a time, streaming the
// contents. The guard borrows the blob (or reads it piece by piece from a source) and the caller's counter;
// the reader borrows the guard; neither owns anything the caller must release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

struct z_stream_s;  // zlib's decoder state, kept out of this header

namespace wardend::image {

// Uncompressed bytes all layers of one image may produce together.
inline constexpr std::uint64_t image_byte_limit = 21474836480ULL;
// A gzip layer may decompress to this many times its compressed length.
inline constexpr std::uint64_t gzip_expansion_factor = 200;
// The largest PAX or GNU long-name extension entry accepted.
inline constexpr std::uint64_t extension_entry_limit = 8388608;
inline constexpr std::size_t tar_block_size = 512;

// A refusal of the guard or a malformed archive: the text is the whole message.
class TarError : public Error {
 public:
  explicit TarError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// A tar numeric field: base-256 when the first byte's high bit is set (saturating), else octal text up to the
// first NUL, trimmed, with an optional "+". Nothing for text that is empty, not octal or overflows.
std::optional<std::uint64_t> parse_tar_number(std::span<const std::byte> field);

// A layer's raw bytes piece by piece: the next bytes into `into` (which is never empty), 0 at the end. What it
// throws ends the read as it is.
using LayerSource = std::function<std::size_t(std::span<std::byte> into)>;

class LayerGuard {
 public:
  // A plain tar layer: the blob is read in place.
  static LayerGuard plain(std::span<const std::byte> blob, std::uint64_t& total);
  // A gzip layer (every member, each CRC checked) that may produce at most `allowance` bytes.
  static LayerGuard gzip(std::span<const std::byte> blob, std::uint64_t allowance, std::uint64_t& total);
  // The same, reading the layer from a source instead: only a few hundred KiB of it are held at a time.
  static LayerGuard plain_from(LayerSource source, std::uint64_t& total);
  static LayerGuard gzip_from(LayerSource source, std::uint64_t allowance, std::uint64_t& total);
  // 200 times the blob's length, saturating.
  static std::uint64_t default_allowance(std::size_t blob_length);

  LayerGuard(LayerGuard&&) noexcept;
  LayerGuard& operator=(LayerGuard&&) = delete;
  ~LayerGuard();

  // At most `max` (> 0) checked bytes of the stream, in place; empty at the end of the layer. The span stays
  // valid until the next call. Every block the answer touches has been charged and inspected; a refusal met
  // after some checked bytes is raised by the call after they have been handed on. Throws TarError.
  std::span<const std::byte> read(std::size_t max);

  std::uint64_t allowance() const noexcept { return allowance_; }

 private:
  LayerGuard(std::span<const std::byte> blob, LayerSource source, bool gzip, std::uint64_t allowance,
             std::uint64_t& total);
  bool check_block();  // false at the end of the stream
  bool refill();       // gzip or source: more bytes after the pending ones; false at the end
  bool feed();         // gzip: the next raw bytes for the decoder; false at the end of the input
  void inspect_header(const std::byte* block) const;

  std::span<const std::byte> blob_;
  LayerSource source_;  // when set, the layer's bytes come from here and `blob_` is unused
  std::vector<std::byte> input_;  // gzip from a source: the raw bytes being decoded
  bool in_end_ = false;           // the raw input is used up
  bool gzip_;
  std::uint64_t allowance_;
  std::uint64_t* total_;
  // Uncompressed bytes: [begin_, checked_) charged and not yet handed on, [checked_, end_) not yet charged.
  const std::byte* data_ = nullptr;
  std::size_t begin_ = 0, checked_ = 0, end_ = 0;
  std::exception_ptr pending_;
  // gzip state
  std::unique_ptr<z_stream_s> zs_;
  std::vector<std::byte> stage_;
  std::size_t in_pos_ = 0;
  bool z_end_ = false;
};

struct TarEntry {
  std::string path;                 // as the archive gives it: PAX, GNU long name or ustar prefix + name
  std::optional<std::string> link;  // link name; absent when empty
  char type = '0';
  std::uint64_t size = 0;
  std::array<std::byte, tar_block_size> header{};  // the entry's own header block
};

class TarReader {
 public:
  explicit TarReader(LayerGuard& guard) : guard_(guard) {}

  // Moves to the next entry, skipping what is left of the current one. False at the end of the archive (an
  // all-zero block, or the stream ending at a block boundary). Throws TarError.
  bool next(TarEntry& entry);

  // At most `max` bytes of the current entry's contents, in place; empty once all are read. An archive that
  // ends inside the contents throws TarError, as do the guard's refusals.
  std::span<const std::byte> read(std::size_t max);

 private:
  bool read_header(std::array<std::byte, tar_block_size>& block);
  std::string read_extension(std::uint64_t size);
  void skip(std::uint64_t bytes);

  LayerGuard& guard_;
  std::uint64_t remaining_ = 0;  // contents of the current entry not yet read
  std::uint64_t padding_ = 0;    // zero fill after them
  bool done_ = false;
};

}  // namespace wardend::image
