// Tar archives built byte by byte for the tests of the layer reader and the unpack, including the malformed
// and hostile forms no archiver would write, and gzip over them.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wardend::testing {

// Builds tar byte streams for tests, including malformed forms: raw size bytes, base-256 numbers,
// a wrong checksum and any magic. A TarHeader describes one 512-byte header. TarBuilder appends
// headers, padded contents, extension entries and end blocks to one growing string, in the order
// it is called. header() writes no contents, so data() must follow any header whose size is
// nonzero. The free helpers make PAX records whose length prefix counts itself, a record of an
// exact length, a single gzip member, and a byte view of a string.
struct TarHeader {
  std::string name;
  char type = '0';
  std::string link;
  // An empty optional leaves its field all NUL bytes.
  std::optional<std::uint32_t> mode = 0644;
  std::optional<std::uint64_t> uid = 0;
  std::optional<std::uint64_t> gid = 0;
  // Written as 11 octal digits unless raw_size or base256_size takes over; nothing checks it
  // against the contents appended.
  std::uint64_t size = 0;
  std::string magic = std::string("ustar\0" "00", 8);  // POSIX; "ustar  \0" is GNU, "" the old format
  std::string prefix;
  // Puts 0x80 in the first size byte and the size big-endian in the last eight, leaving the three
  // bytes between them zero.
  bool base256_size = false;
  std::optional<std::string> raw_size;  // the size field's bytes as they stand
  // Adds one to the computed sum, so the stored checksum is off by exactly one.
  bool bad_checksum = false;
};

class TarBuilder {
 public:
  // Fields go at the ustar offsets. A value longer than its field is cut to the width, and
  // unwritten bytes stay NUL. The mtime is always eleven zero digits.
  TarBuilder& header(const TarHeader& h) {
    std::string block(512, '\0');
    put(block, 0, 100, h.name);
    if (h.mode) put(block, 100, 8, fmt::format("{:07o}", *h.mode));
    if (h.uid) number(block, 108, 8, *h.uid);
    if (h.gid) number(block, 116, 8, *h.gid);
    if (h.raw_size) {
      put(block, 124, 12, *h.raw_size);
    } else if (h.base256_size) {
      for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>((h.size >> (8 * i)) & 0xFF);
      block[124] = static_cast<char>(0x80);
    } else {
      put(block, 124, 12, fmt::format("{:011o}", h.size));
    }
    put(block, 136, 12, "00000000000");
    block[156] = h.type;
    put(block, 157, 100, h.link);
    put(block, 257, 8, h.magic);
    put(block, 345, 155, h.prefix);
    // The checksum counts its own eight bytes as spaces, so they are blanked before summing. 512
    // bytes sum to at most 130560, which fits the six octal digits written.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (h.bad_checksum) ++sum;
    put(block, 148, 8, fmt::format("{:06o}", sum));
    // The field ends as six digits, a NUL, and the space left at offset 155 by the blanking.
    block[154] = '\0';
    out_ += block;
    return *this;
  }

  // Contents followed by the zero fill to the next block.
  TarBuilder& data(std::string_view bytes) {
    out_ += bytes;
    // A multiple of 512 gets no padding: 700 bytes get 324 NULs, and 0 bytes get none.
    out_.append((512 - bytes.size() % 512) % 512, '\0');
    return *this;
  }

  TarBuilder& file(std::string name, std::string_view contents, std::uint32_t mode = 0644) {
    TarHeader h;
    h.name = std::move(name);
    h.mode = mode;
    h.size = contents.size();
    return header(h).data(contents);
  }
  TarBuilder& dir(std::string name, std::uint32_t mode = 0755) {
    TarHeader h;
    h.name = std::move(name);
    h.type = '5';
    h.mode = mode;
    return header(h);
  }
  TarBuilder& symlink(std::string name, std::string target) {
    TarHeader h;
    h.name = std::move(name);
    h.type = '2';
    h.link = std::move(target);
    return header(h);
  }
  TarBuilder& hardlink(std::string name, std::string target) {
    TarHeader h;
    h.name = std::move(name);
    h.type = '1';
    h.link = std::move(target);
    return header(h);
  }
  // An extension entry ('x', 'g', 'L' or 'K') holding `contents`.
  TarBuilder& extension(char type, std::string_view contents) {
    TarHeader h;
    // L and K get the GNU long-link name; every other type gets the PAX-style name.
    h.name = type == 'L' || type == 'K' ? "././@LongLink" : "PaxHeaders/x";
    h.type = type;
    h.size = contents.size();
    return header(h).data(contents);
  }
  TarBuilder& end() {
    // Two zero blocks; a reader stops at the first.
    out_.append(1024, '\0');
    return *this;
  }
  // Appends without padding, for misaligned or cut-off streams.
  TarBuilder& raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }

  const std::string& str() const { return out_; }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(out_.data(), out_.size())); }

 private:
  // Copies at most width bytes and adds no terminator; a shorter value leaves the rest of the
  // field as it was.
  static void put(std::string& block, std::size_t at, std::size_t width, std::string_view value) {
    std::memcpy(block.data() + at, value.data(), std::min(width, value.size()));
  }
  static void number(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
    // Writes width - 1 zero-filled octal digits, leaving the last byte NUL; an 8-byte field holds
    // values below 2097152 this way.
    std::string text = fmt::format("{:0{}o}", value, width - 1);
    if (text.size() < width) {
      put(block, at, width, text);
      return;
    }
    // Larger values go base-256: the low width bytes big-endian, then the top bit of the first
    // byte is set as the marker.
    for (std::size_t i = 0; i < width; ++i) block[at + width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    block[at] = static_cast<char>(static_cast<unsigned char>(block[at]) | 0x80);
  }

  std::string out_;
};

// One PAX record "<length> <key>=<value>\n", its length counting itself.
inline std::string pax_record(std::string_view key, std::string_view value) {
  std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // Grows the digit count until the total's decimal length equals it. For "path" and "pax/path"
  // the body is 15; with one digit the total is 16, which has two digits. With two it is 17,
  // giving "17 path=pax/path\n".
  std::size_t digits = 1;
  while (std::to_string(body + digits).size() != digits) ++digits;
  return fmt::format("{} {}={}\n", body + digits, key, value);
}

// A PAX record of exactly `length` bytes.
inline std::string pax_record_of_length(std::size_t length) {
  std::string digits = std::to_string(length);
  // The fixed part " comment=\n" is ten bytes and the value fills the rest: 8388608 has 7 digits,
  // which leaves 8388591 'c's.
  std::size_t value = length - digits.size() - std::string_view(" comment=\n").size();
  std::string record = fmt::format("{} comment={}\n", length, std::string(value, 'c'));
  // Checks the assembled record against the requested length before handing it out.
  if (record.size() != length) throw std::logic_error("record length");
  return record;
}

// One gzip member (best compression) of `data`.
inline std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits 16 + MAX_WBITS make zlib write a gzip header and trailer instead of a zlib
  // wrapper; level 9, memory level 9.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // deflateBound plus slack lets the single Z_FINISH call finish the stream; any result other than
  // Z_STREAM_END throws after cleanup.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Trimmed to the bytes written before the stream state is freed.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// Makes a view into s without copying; it is valid only while s lives unchanged.
inline std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace wardend::testing
