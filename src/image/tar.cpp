/*
 * Implements the guarded layer stream and the tar reader on top of it. The guard keeps one window
 * of uncompressed bytes: `refill` inflates or pulls more into a staging buffer (or the plain blob
 * is used in place), `check_block` charges and inspects it a block at a time, and `read` hands out
 * only charged bytes. The reader asks the guard for headers, extension bodies and contents,
 * gathering PAX and GNU long-name values over several extension entries until a real header
 * arrives. Unread contents and padding of one entry are skipped at the start of the next `next`
 * call, so the caller may read as much or as little of each entry as it likes.
 */
#include "image/tar.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace wardend::image {

namespace {

// The staging window for inflated or source bytes (512 tar blocks), and the largest piece asked of
// the guard at once when skipping or reading an extension.
constexpr std::size_t kStageSize = 256 * 1024;
// zlib counts its input in 32-bit units; the blob is fed in slices no larger than this.
constexpr std::size_t kInflateSlice = 1 << 20;

constexpr std::string_view kAllowanceMessage = "gzip layer decompresses past its allowance; refusing a possible bomb";
constexpr std::string_view kSparseMessage =
    "GNU sparse tar entry; refusing (no place in an image layer, and an OOM vector)";
constexpr std::string_view kOversizedMessage =
    "oversized tar extension header; refusing a possible memory-exhaustion layer";

std::span<const std::byte> field(const std::byte* block, std::size_t offset, std::size_t length) {
  return {block + offset, length};
}

// The text of a header field up to its first NUL.
std::string field_text(const std::byte* block, std::size_t offset, std::size_t length) {
  const char* begin = reinterpret_cast<const char*>(block + offset);
  const char* end = static_cast<const char*>(std::memchr(begin, 0, length));
  return std::string(begin, end != nullptr ? end : begin + length);
}

// Sum of the block's bytes with the checksum field counted as eight spaces.
std::uint64_t header_checksum(const std::byte* block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < tar_block_size; ++i) {
    sum += (i >= 148 && i < 156) ? 32U : std::to_integer<unsigned>(block[i]);
  }
  return sum;
}

// Five bytes, so both the POSIX magic "ustar\0" and the old GNU "ustar " count here; the path
// logic in `next` compares six.
bool is_ustar(const std::byte* block) { return std::memcmp(block + 257, "ustar", 5) == 0; }

// PAX per-entry ('x') and global ('g') headers, GNU long name ('L') and long link ('K').
bool is_extension(char type) { return type == 'x' || type == 'g' || type == 'L' || type == 'K'; }

bool all_zero(const std::byte* block) {
  return std::all_of(block, block + tar_block_size, [](std::byte b) { return b == std::byte{0}; });
}

// Zero fill up to the next block boundary: a size of 1000 leaves 488 in its last block, so 24
// bytes of padding; a size of 1024 needs none.
std::uint64_t padding_after(std::uint64_t size) {
  std::uint64_t rest = size % tar_block_size;
  return rest == 0 ? 0 : tar_block_size - rest;
}

}  // namespace

std::optional<std::uint64_t> parse_tar_number(std::span<const std::byte> bytes) {
  if (bytes.empty()) return std::nullopt;
  // Base-256: the marker bit of the first byte is masked off, and every byte shifts the value left
  // by eight.
  if ((std::to_integer<unsigned>(bytes[0]) & 0x80U) != 0) {
    std::uint64_t value = 0;
    bool first = true;
    for (std::byte b : bytes) {
      unsigned digit = std::to_integer<unsigned>(b) & (first ? 0x7FU : 0xFFU);
      first = false;
      // A value that would not fit saturates instead of failing, so the caller still gets a
      // number, and it is one no limit accepts.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::numeric_limits<std::uint64_t>::max();
      value = (value << 8) | digit;
    }
    return value;
  }
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  const char* end = static_cast<const char*>(std::memchr(begin, 0, bytes.size()));
  std::string_view text(begin, end != nullptr ? static_cast<std::size_t>(end - begin) : bytes.size());
  // Octal text: "0000644" with a NUL gives 6·64 + 4·8 + 4 = 420; a value about to lose bits in the
  // next three-bit shift yields nothing.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  text = text::trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// ---------------------------------------------------------------------------------------------------------
// LayerGuard

LayerGuard::LayerGuard(std::span<const std::byte> blob, LayerSource source, bool gzip, std::uint64_t allowance,
                       std::uint64_t& total)
    : blob_(blob), source_(std::move(source)), gzip_(gzip), allowance_(allowance), total_(&total) {
  // A plain blob without a source is its own window: `end_` covers all of it, so `check_block`
  // never refills and stops at the blob's end.
  if (!gzip_ && !source_) {
    data_ = blob_.data();
    end_ = blob_.size();
    return;
  }
  stage_.resize(kStageSize);
  data_ = stage_.data();
  if (!gzip_) return;
  // Only gzip from a source needs its own raw buffer; gzip from a blob feeds slices of the blob
  // itself.
  if (source_) input_.resize(kInflateSlice);
  zs_ = std::make_unique<z_stream>();
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, so each member's CRC and length
  // are checked.
  if (inflateInit2(zs_.get(), 16 + MAX_WBITS) != Z_OK) {
    zs_.reset();
    throw TarError("cannot start the gzip decoder");
  }
}

// Moving the vectors hands over their buffers, so `data_` and the decoder's input pointer stay
// valid in the new guard.
LayerGuard::LayerGuard(LayerGuard&&) noexcept = default;

LayerGuard::~LayerGuard() {
  // A moved-from guard has no decoder, so it is ended exactly once.
  if (zs_) inflateEnd(zs_.get());
}

LayerGuard LayerGuard::plain(std::span<const std::byte> blob, std::uint64_t& total) {
  return LayerGuard(blob, {}, false, 0, total);
}

LayerGuard LayerGuard::gzip(std::span<const std::byte> blob, std::uint64_t allowance, std::uint64_t& total) {
  return LayerGuard(blob, {}, true, allowance, total);
}

LayerGuard LayerGuard::plain_from(LayerSource source, std::uint64_t& total) {
  return LayerGuard({}, std::move(source), false, 0, total);
}

LayerGuard LayerGuard::gzip_from(LayerSource source, std::uint64_t allowance, std::uint64_t& total) {
  return LayerGuard({}, std::move(source), true, allowance, total);
}

// For example a 10 MB blob is allowed 2 GB; a length whose product would overflow gets the largest
// value.
std::uint64_t LayerGuard::default_allowance(std::size_t blob_length) {
  std::uint64_t length = blob_length;
  if (length > std::numeric_limits<std::uint64_t>::max() / gzip_expansion_factor) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return length * gzip_expansion_factor;
}

// Once the source or blob has given nothing, `in_end_` stays set and the source is not asked
// again. Blob slices are at most 1 MiB, so `avail_in` always fits zlib's 32-bit count.
bool LayerGuard::feed() {
  z_stream& zs = *zs_;
  std::span<const std::byte> next;
  if (source_) {
    if (!in_end_) next = std::span<const std::byte>(input_.data(), source_(input_));
  } else {
    next = blob_.subspan(in_pos_, std::min(kInflateSlice, blob_.size() - in_pos_));
    in_pos_ += next.size();
  }
  in_end_ = next.empty();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(next.data()));
  zs.avail_in = static_cast<uInt>(next.size());
  return !next.empty();
}

// The bytes not yet handed on are moved to the front first, with `checked_` moved along so that
// they stay charged and are not charged twice.
bool LayerGuard::refill() {
  if (z_end_) return false;
  // Keep the bytes not handed on yet at the front; add after them.
  if (begin_ > 0) {
    std::memmove(stage_.data(), stage_.data() + begin_, end_ - begin_);
    checked_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t produced_before = end_;
  if (!gzip_) {
    std::size_t n = source_(std::span<std::byte>(stage_).subspan(end_));
    end_ += n;
    // Without gzip, one source call fills the space after `end_`; a 0 ends the layer for good.
    z_end_ = n == 0;
    return n > 0;
  }
  z_stream& zs = *zs_;
  // Inflate until at least one byte comes out: a call that only consumes a gzip header returns
  // Z_OK with no output.
  while (end_ == produced_before) {
    if (zs.avail_in == 0) feed();
    zs.next_out = reinterpret_cast<Bytef*>(stage_.data() + end_);
    zs.avail_out = static_cast<uInt>(stage_.size() - end_);
    int rc = inflate(&zs, Z_NO_FLUSH);
    end_ = stage_.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; a layer may be several gzip streams back to back.
      if (zs.avail_in == 0 && !feed()) {
        z_end_ = true;
        break;
      }
      if (inflateReset(&zs) != Z_OK) throw TarError("cannot restart the gzip decoder");
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress, no input left and none to come: the member was cut off before its trailer. Any
    // other Z_BUF_ERROR only needs more input, which the loop feeds.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_end_) throw TarError("gzip stream ends before its trailer");
    if (rc == Z_BUF_ERROR) continue;
    if (rc == Z_MEM_ERROR) throw TarError("gzip decoder out of memory");
    throw TarError(zs.msg != nullptr ? std::string(zs.msg) : std::string("corrupt gzip stream"));
  }
  return end_ > produced_before;
}

void LayerGuard::inspect_header(const std::byte* block) const {
  // Most blocks are file data; a block without the magic or with a wrong checksum passes without a
  // word.
  if (!is_ustar(block)) return;
  std::optional<std::uint64_t> sum = parse_tar_number(field(block, 148, 8));
  if (!sum || *sum != header_checksum(block)) return;
  char type = static_cast<char>(block[156]);
  if (type == 'S') throw TarError(std::string(kSparseMessage));
  if (is_extension(type)) {
    std::optional<std::uint64_t> size = parse_tar_number(field(block, 124, 12));
    if (size && *size > extension_entry_limit) throw TarError(std::string(kOversizedMessage));
  }
}

// One block, charged as the bytes arrive: the allowance runs out before the source is asked for more, and
// the image total is checked after every read.
bool LayerGuard::check_block() {
  // `start` is an index into the staging buffer, and `refill` may slide the window to the front:
  // with `begin_` 1024 and `start` 1536, compaction leaves `begin_` 0 and `start` 512.
  std::size_t start = checked_;
  std::size_t filled = 0;
  while (filled < tar_block_size) {
    // The allowance is tested before each refill, so a layer at its allowance is refused before
    // more is inflated.
    if (gzip_ && allowance_ == 0) throw TarError(std::string(kAllowanceMessage));
    if (start + filled == end_) {
      if (!gzip_ && !source_) break;
      std::size_t before = begin_;
      bool more = refill();
      start -= before - begin_;
      if (!more) break;
    }
    std::uint64_t n = std::min<std::uint64_t>(tar_block_size - filled, end_ - (start + filled));
    if (gzip_) {
      // Bytes past the allowance are not charged; the next turn of the loop finds it at zero and
      // refuses.
      n = std::min(n, allowance_);
      allowance_ -= n;
    }
    std::uint64_t& total = *total_;
    // The shared total saturates instead of wrapping, so the comparison below still refuses.
    total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + n;
    if (total > image_byte_limit) {
      throw TarError(fmt::format(
          "image exceeds the {}-byte total uncompressed limit; refusing a possible disk-fill", image_byte_limit));
    }
    filled += n;
  }
  if (filled == 0) return false;
  // A short last block is charged but not inspected, since it cannot be a complete header.
  if (filled == tar_block_size) inspect_header(data_ + start);
  checked_ = start + filled;
  return true;
}

std::span<const std::byte> LayerGuard::read(std::size_t max) {
  // New blocks are checked only when every charged byte has been handed on; a refusal from this
  // first check is raised at once.
  if (checked_ == begin_) {
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    if (!check_block()) return {};
    // Charge further whole blocks already at hand, up to what was asked for; never inflate ahead for them.
    while (checked_ - begin_ < max && end_ - checked_ >= tar_block_size) {
      try {
        check_block();
      } catch (const TarError&) {
        pending_ = std::current_exception();
        break;
      }
    }
  }
  std::size_t n = std::min(max, checked_ - begin_);
  // The span points into the staging buffer, which the next refill may overwrite.
  std::span<const std::byte> out(data_ + begin_, n);
  begin_ += n;
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// TarReader

bool TarReader::read_header(std::array<std::byte, tar_block_size>& block) {
  // The guard may hand over less than a block per call, so the header is assembled from pieces;
  // nothing at all means the stream ended cleanly on a boundary.
  std::size_t got = 0;
  while (got < tar_block_size) {
    std::span<const std::byte> part = guard_.read(tar_block_size - got);
    if (part.empty()) break;
    std::memcpy(block.data() + got, part.data(), part.size());
    got += part.size();
  }
  if (got == 0) return false;
  if (got < tar_block_size) throw TarError("the archive ends inside a header");
  return true;
}

void TarReader::skip(std::uint64_t bytes) {
  while (bytes > 0) {
    std::span<const std::byte> part = guard_.read(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kStageSize)));
    if (part.empty()) throw TarError("the archive ends inside an entry");
    bytes -= part.size();
  }
}

std::string TarReader::read_extension(std::uint64_t size) {
  std::string out;
  // The caller has already held `size` to `extension_entry_limit`, which bounds this reservation.
  out.reserve(static_cast<std::size_t>(size));
  std::uint64_t left = size;
  while (left > 0) {
    std::span<const std::byte> part = guard_.read(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStageSize)));
    if (part.empty()) throw TarError("the archive ends inside an extension header");
    out.append(reinterpret_cast<const char*>(part.data()), part.size());
    left -= part.size();
  }
  skip(padding_after(size));
  return out;
}

namespace {

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<std::uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
void parse_pax(std::string_view data, PaxValues& values) {
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) throw TarError("malformed PAX extended header");
    std::uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') throw TarError("malformed PAX extended header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      throw TarError("malformed PAX extended header");
    }
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) throw TarError("malformed PAX extended header");
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key.starts_with("GNU.sparse.")) throw TarError(std::string(kSparseMessage));
    if (key == "path") {
      values.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      values.link = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty() || value.size() > 20) throw TarError("malformed PAX size record");
      std::uint64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9') throw TarError("malformed PAX size record");
        // Refuse before multiplying when size·10 + 9 could pass the largest value.
        if (size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) throw TarError("malformed PAX size record");
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      values.size = size;
    }
  }
}

}  // namespace

bool TarReader::next(TarEntry& entry) {
  if (done_) return false;
  // Whatever the caller left unread of the previous entry, plus its zero fill, is consumed first,
  // so the next header is read at a block boundary.
  skip(remaining_ + padding_);
  remaining_ = padding_ = 0;

  // These values outlive each pass of the loop, so several extension entries before one header all
  // apply to it.
  PaxValues pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  for (;;) {
    std::array<std::byte, tar_block_size>& block = entry.header;
    // The entry's header block doubles as the buffer for extension headers. One all-zero block is
    // enough to end the archive; anything after it is not read.
    if (!read_header(block) || all_zero(block.data())) {
      done_ = true;
      return false;
    }
    const std::byte* h = block.data();
    std::optional<std::uint64_t> sum = parse_tar_number(field(h, 148, 8));
    // Here a bad checksum is an error, whereas the guard lets such a block pass.
    if (!sum || *sum != header_checksum(h)) throw TarError("archive header checksum mismatch");
    char type = static_cast<char>(h[156]);
    // Sparse entries are refused however the header is marked, not only when the guard recognises it.
    if (type == 'S') throw TarError(std::string(kSparseMessage));
    std::optional<std::uint64_t> size = parse_tar_number(field(h, 124, 12));
    if (!size) throw TarError("invalid size field in a tar header");

    if (type == 'x' || type == 'L' || type == 'K') {
      if (*size > extension_entry_limit) throw TarError(std::string(kOversizedMessage));
      std::string data = read_extension(*size);
      if (type == 'x') {
        parse_pax(data, pax);
      } else {
        // A GNU long name or link ends at its first NUL; a second one of the same kind replaces
        // the first.
        std::string value = data.substr(0, data.find('\0'));
        (type == 'L' ? long_name : long_link) = std::move(value);
      }
      continue;
    }
    // A global PAX header is not parsed: it is returned to the caller as an entry of type 'g'.
    if (type == 'g' && *size > extension_entry_limit) throw TarError(std::string(kOversizedMessage));

    entry.type = type;
    // A PAX size record takes precedence over the header's size field.
    entry.size = pax.size.value_or(*size);
    if (pax.path) {
      entry.path = std::move(*pax.path);
    } else if (long_name) {
      entry.path = std::move(*long_name);
    } else {
      entry.path = field_text(h, 0, 100);
      // POSIX ustar splits long names into a prefix; the old GNU format keeps other fields there.
      if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
        std::string prefix = field_text(h, 345, 155);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
    }
    // A link name comes from PAX first, then a GNU long link, then the header field, the same
    // order as the path.
    std::string link = pax.link ? std::move(*pax.link) : long_link ? std::move(*long_link) : field_text(h, 157, 100);
    entry.link = link.empty() ? std::nullopt : std::optional<std::string>(std::move(link));
    remaining_ = entry.size;
    padding_ = padding_after(entry.size);
    return true;
  }
}

std::span<const std::byte> TarReader::read(std::size_t max) {
  if (remaining_ == 0) return {};
  // Reads are held to `remaining_`, so the caller never receives padding or the next header as
  // contents.
  std::span<const std::byte> part = guard_.read(static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining_)));
  if (part.empty()) throw TarError("the archive ends inside an entry");
  remaining_ -= part.size();
  return part;
}

}  // namespace wardend::image
