/*
 * Tests the tar reader, its number parser, and the LayerGuard that feeds it bytes, using archives
 * from TarBuilder. read_all takes each entry with next() and drains its contents with read()
 * before the next call, so errors from either surface as TarError. read_error turns such an error
 * into its message text. A guard reads either plain bytes or gzip under an allowance, and charges
 * what it hands out to a caller-owned total checked against image_byte_limit. Cases cover name
 * sources, truncation points, sparse and oversized extensions, tars nested in contents, the byte
 * limits and gzip corruption.
 */
#include "image/tar.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/tar_builder.hpp"

namespace wardend::image {
namespace {

using testing::as_bytes;
using testing::gzip;
using testing::pax_record;
using testing::pax_record_of_length;
using testing::TarBuilder;
using testing::TarHeader;

// The reader's refusal texts, compared verbatim.
constexpr std::string_view kSparse = "GNU sparse tar entry; refusing (no place in an image layer, and an OOM vector)";
constexpr std::string_view kOversized = "oversized tar extension header; refusing a possible memory-exhaustion layer";
constexpr std::string_view kAllowance = "gzip layer decompresses past its allowance; refusing a possible bomb";

struct ReadEntry {
  std::string path;
  std::optional<std::string> link;
  char type;
  std::string contents;
};

// Every entry of the archive with its contents; throws what the reader or the guard throws.
std::vector<ReadEntry> read_all(LayerGuard& guard) {
  TarReader reader(guard);
  std::vector<ReadEntry> out;
  TarEntry entry;
  while (reader.next(entry)) {
    ReadEntry e{entry.path, entry.link, entry.type, {}};
    // Contents come in 100000-byte pieces until an empty piece, all before next() moves on.
    for (auto part = reader.read(100000); !part.empty(); part = reader.read(100000)) {
      e.contents.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ReadEntry> read_plain(const std::string& tar) {
  // Each call starts its own total at zero and throws it away, so the shared limit plays no part
  // here.
  std::uint64_t total = 0;
  LayerGuard guard = LayerGuard::plain(as_bytes(tar), total);
  return read_all(guard);
}

// The message of the TarError that reading the whole archive throws, or "" when it reads cleanly.
std::string read_error(const std::string& tar) {
  try {
    read_plain(tar);
  } catch (const TarError& e) {
    return e.message();
  }
  // Any exception other than TarError propagates and fails the test.
  return "";
}

std::span<const std::byte> field(const std::string& s) { return as_bytes(s); }

TEST(TarNumbers, OctalTextAndBase256) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
  };
  // Octal text may carry spaces and a leading plus, and it ends at the first NUL. An empty,
  // all-NUL, signed or non-octal field gives nullopt, and so does 2^64 or more. A first byte with
  // its top bit set selects base-256: that bit is dropped and the bytes read big-endian. So 0xff
  // 0xfe gives 0x7ffe, and twelve 0xff bytes give the uint64 maximum, as the table expects.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644},
      {"  755  ", 0755},
      {"+17", 017},
      {std::string("12\0" "99", 5), 012},  // text stops at the first NUL
      {"", std::nullopt},
      {std::string("\0\0\0", 3), std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"0008", std::nullopt},
      {"1777777777777777777777", std::numeric_limits<std::uint64_t>::max()},
      {"2000000000000000000000", std::nullopt},  // 2^64 overflows
      {std::string("\x80\0\0\0\0\0\0\x01", 8), 1},
      {std::string("\x80\0\0\0\x01\x02\x03\x04", 8), 0x01020304},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), std::numeric_limits<std::uint64_t>::max()},
      {std::string("\xff\xfe", 2), 0x7ffe},
      {std::string("1\xff", 2), std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.field));
    EXPECT_EQ(parse_tar_number(field(c.field)), c.value);
  }
}

TEST(TarReader, ReadsUstarGnuAndPaxNames) {
  std::string long_name(150, 'n');
  std::string long_link(300, 'k');
  TarHeader prefixed;
  prefixed.name = "file";
  prefixed.prefix = "some/prefix";
  TarHeader gnu_prefix = prefixed;  // the old GNU format keeps other fields where ustar has the prefix
  gnu_prefix.magic = std::string("ustar  \0", 8);
  TarHeader base256;
  base256.name = "big";
  base256.base256_size = true;
  base256.size = 3;
  TarBuilder tar;
  // Extension entries apply to the next real entry and are not returned. L sets the path of
  // "short", with its NUL end dropped, and K sets the symlink's link. The first x sets the hard
  // link's path and link, and the second x sets the size of "sized". The g entry is returned
  // itself, so eight entries come back.
  tar.header(prefixed)
      .header(gnu_prefix)
      .extension('L', long_name + std::string(1, '\0'))
      .file("short", "abc")
      .extension('K', long_link)
      .symlink("link", "short-target")
      .extension('x', pax_record("path", "pax/path") + pax_record("linkpath", "pax-target") + pax_record("mtime", "1.5"))
      .hardlink("ignored", "ignored-target")
      .extension('x', pax_record("size", "5"))
      .file("sized", "hello")
      .header(base256)
      .data("xyz")
      .extension('g', pax_record("comment", "global"))
      .end();
  std::vector<ReadEntry> entries = read_plain(tar.str());
  ASSERT_EQ(entries.size(), 8U);
  EXPECT_EQ(entries[0].path, "some/prefix/file");
  EXPECT_EQ(entries[1].path, "file");
  EXPECT_EQ(entries[2].path, long_name);
  EXPECT_EQ(entries[2].contents, "abc");
  EXPECT_EQ(entries[3].path, "link");
  EXPECT_EQ(entries[3].link, long_link);
  EXPECT_EQ(entries[4].path, "pax/path");
  EXPECT_EQ(entries[4].link, "pax-target");
  EXPECT_EQ(entries[4].type, '1');
  EXPECT_EQ(entries[5].contents, "hello");
  EXPECT_EQ(entries[6].path, "big");
  EXPECT_EQ(entries[6].contents, "xyz");
  EXPECT_EQ(entries[7].type, 'g');  // handed on, for the unpack to skip
  EXPECT_EQ(entries[0].link, std::nullopt);
}

TEST(TarReader, EndsCleanlyOnlyAtABlockBoundary) {
  TarBuilder two;
  // "a" takes 512 + 1024 bytes and "b" takes 512 + 512, 2560 in all.
  two.file("a", std::string(700, 'a')).file("b", "b");
  // No end-of-archive blocks: the stream ending between entries ends the archive.
  EXPECT_EQ(read_plain(two.str()).size(), 2U);
  // An all-zero block ends it even when more follows.
  TarBuilder stop;
  stop.file("a", "a").end().file("after", "x");
  EXPECT_EQ(read_plain(stop.str()).size(), 1U);

  struct Case {
    const char* name;
    std::string tar;
    std::string_view message;
  };
  // Cut points in whole: 812 is 300 bytes into a's contents. 1312 lies in a's padding, since the
  // contents end at 1212 and the block at 1536. 1636 is 100 bytes into b's header. The extension
  // cut at 515 keeps three bytes of its record.
  const std::string whole = two.str();
  TarBuilder bad_sum;
  TarHeader h;
  h.name = "x";
  h.bad_checksum = true;
  bad_sum.header(h).end();
  TarHeader bad_size;
  bad_size.name = "x";
  // Non-octal size text; the rest of the size field stays NUL.
  bad_size.raw_size = "zz";
  TarBuilder bad_size_tar;
  bad_size_tar.header(bad_size).end();
  // In "5 a=b\nxx" the length 5 ends the record at "b", before its newline. "99" claims far more
  // than the ten bytes the extension holds.
  const Case cases[] = {
      {"inside contents", whole.substr(0, 512 + 300), "the archive ends inside an entry"},
      {"inside the zero fill", whole.substr(0, 512 + 700 + 100), "the archive ends inside an entry"},
      {"inside a header", whole.substr(0, 1536 + 100), "the archive ends inside a header"},
      {"inside an extension", TarBuilder().extension('x', pax_record("path", "p")).str().substr(0, 515),
       "the archive ends inside an extension header"},
      {"bad checksum", bad_sum.str(), "archive header checksum mismatch"},
      {"bad size", bad_size_tar.str(), "invalid size field in a tar header"},
      {"malformed pax", TarBuilder().extension('x', "5 a=b\nxx").file("f", "").str(), "malformed PAX extended header"},
      {"pax length past its data", TarBuilder().extension('x', "99 path=x\n").file("f", "").str(),
       "malformed PAX extended header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.tar), c.message);
  }
}

TEST(TarReader, RefusesSparseAndOversizedExtensionsAtTheLimit) {
  // The largest extension size accepted; one byte more is refused.
  constexpr std::size_t kLimit = 8388608;
  TarHeader sparse;
  sparse.name = "holes";
  sparse.type = 'S';
  TarHeader sparse_v7 = sparse;  // no magic: the guard does not see a header, the reader still refuses it
  sparse_v7.magic = "";
  TarHeader sparse_gnu = sparse;
  sparse_gnu.magic = std::string("ustar  \0", 8);
  TarHeader big_ext;  // refused from the header alone, before any of its contents exist
  big_ext.name = "PaxHeaders/x";
  big_ext.type = 'x';
  big_ext.size = kLimit + 1;

  struct Case {
    const char* name;
    std::string tar;
    std::string_view message;
  };
  // Sparse entries are refused as type S under any magic, and through PAX GNU.sparse keys. L, K, x
  // and g extensions are refused once their declared size passes kLimit, before any contents are
  // read. So the last case, a header with nothing after it, still gets kOversized rather than a
  // truncation error.
  const Case cases[] = {
      {"S entry", TarBuilder().header(sparse).end().str(), kSparse},
      {"S entry, old format", TarBuilder().header(sparse_v7).end().str(), kSparse},
      {"S entry, GNU format", TarBuilder().header(sparse_gnu).end().str(), kSparse},
      {"PAX sparse map", TarBuilder().extension('x', pax_record("GNU.sparse.map", "0,10")).file("f", "").end().str(),
       kSparse},
      {"PAX sparse 1.0", TarBuilder().extension('x', pax_record("GNU.sparse.major", "1")).file("f", "").end().str(),
       kSparse},
      {"PAX at the limit", TarBuilder().extension('x', pax_record_of_length(kLimit)).file("f", "").end().str(), ""},
      {"PAX one byte more", TarBuilder().extension('x', pax_record_of_length(kLimit + 1)).file("f", "").end().str(),
       kOversized},
      {"GNU long name at the limit", TarBuilder().extension('L', std::string(kLimit, 'n')).file("f", "").end().str(),
       ""},
      {"GNU long name one byte more",
       TarBuilder().extension('L', std::string(kLimit + 1, 'n')).file("f", "").end().str(), kOversized},
      {"GNU long link one byte more",
       TarBuilder().extension('K', std::string(kLimit + 1, 'n')).symlink("f", "t").end().str(), kOversized},
      {"global header one byte more", TarBuilder().header([&] {
         TarHeader g = big_ext;
         g.type = 'g';
         return g;
       }()).end().str(),
       kOversized},
      {"oversized header without contents", TarBuilder().header(big_ext).str(), kOversized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.tar), c.message);
  }
}

TEST(LayerGuard, InspectsEveryBlockIncludingFileContents) {
  TarHeader sparse;
  sparse.name = "holes";
  sparse.type = 'S';
  TarHeader big_ext;
  big_ext.name = "PaxHeaders/x";
  big_ext.type = 'x';
  big_ext.size = 8388609;
  const std::string inner_sparse = TarBuilder().file("ok", "x").header(sparse).end().str();
  const std::string inner_big = TarBuilder().header(big_ext).str();
  struct Case {
    const char* name;
    std::string contents;
    std::string_view message;
  };
  // The outer entry's contents start at offset 512, so a tar inside them lines up with the
  // 512-byte blocks and the guard inspects its headers. Shifted by 100 bytes, they are not seen as
  // headers and the layer reads cleanly.
  const Case cases[] = {
      {"embedded sparse member", inner_sparse, kSparse},
      {"embedded oversized extension header", inner_big, kOversized},
      {"embedded tar off the block boundary", std::string(100, 'p') + inner_sparse, ""},
      {"embedded harmless tar", TarBuilder().file("fine", "y").end().str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outer = TarBuilder().file("layer.tar", c.contents).end().str();
    EXPECT_EQ(read_error(outer), c.message);
  }
}

TEST(LayerGuard, ChargesTheSharedTotalUpToItsLimit) {
  const std::string tar = TarBuilder().file("f", std::string(1000, 'f')).end().str();  // 512 + 1024 + 1024
  // The reader stops at the first zero block: four blocks are asked for.
  constexpr std::uint64_t kRead = 4 * 512;
  struct Case {
    std::uint64_t start;
    bool fails;
  };
  // The reader takes 4 * 512 = 2048 bytes, so starting at image_byte_limit - 2048 ends exactly at
  // the limit, and one byte more fails.
  const Case cases[] = {{0, false}, {image_byte_limit - kRead, false}, {image_byte_limit - kRead + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The charges are the same plain or through gzip, since the total counts the uncompressed
    // bytes handed out.
    for (bool compressed : {false, true}) {
      std::uint64_t total = c.start;
      const std::string gz = gzip(tar);
      LayerGuard guard = compressed ? LayerGuard::gzip(as_bytes(gz), LayerGuard::default_allowance(gz.size()), total)
                                    : LayerGuard::plain(as_bytes(tar), total);
      if (c.fails) {
        try {
          read_all(guard);
          ADD_FAILURE() << "read past the total";
        } catch (const TarError& e) {
          EXPECT_EQ(e.message(),
                    "image exceeds the 21474836480-byte total uncompressed limit; refusing a possible disk-fill");
        }
      } else {
        EXPECT_EQ(read_all(guard).size(), 1U);
        // Only the blocks read are charged, not the second zero block the reader never asks for.
        EXPECT_EQ(total, c.start + kRead);
      }
    }
  }
}

// Reads the guard to its end 1000 bytes at a time and returns how many bytes came out.
std::uint64_t drain(LayerGuard& guard) {
  // Reads the guard directly, below the tar reader, so the end blocks count too.
  std::uint64_t n = 0;
  for (auto part = guard.read(1000); !part.empty(); part = guard.read(1000)) n += part.size();
  return n;
}

TEST(LayerGuard, GzipAllowanceAtItsEdge) {
  // 100000 NUL bytes pad to 100352, so size = 512 + 100352 + 1024 = 101888.
  const std::string plain = TarBuilder().file("zeros", std::string(100000, '\0')).end().str();
  const std::string gz = gzip(plain);
  const std::uint64_t size = plain.size();
  struct Case {
    std::uint64_t allowance;
    bool drains;  // read to the end without a refusal
  };
  // Using the allowance up exactly and asking for more is refused, even at the end of the stream.
  const Case cases[] = {{size - 1, false}, {size, false}, {size + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowance);
    std::uint64_t total = 0;
    LayerGuard guard = LayerGuard::gzip(as_bytes(gz), c.allowance, total);
    if (c.drains) {
      EXPECT_EQ(drain(guard), size);
      continue;
    }
    std::uint64_t got = 0;
    try {
      for (auto part = guard.read(1000); !part.empty(); part = guard.read(1000)) got += part.size();
      ADD_FAILURE() << "drained past the allowance";
    } catch (const TarError& e) {
      EXPECT_EQ(e.message(), kAllowance);
    }
    // Every whole block within the allowance was handed on before the refusal, and every byte the allowance
    // let through was charged.
    EXPECT_EQ(got, c.allowance == size ? size : size - 512);
    EXPECT_EQ(total, c.allowance);
  }
  // The archive itself (up to its first zero block) fits an allowance of exactly its size.
  std::uint64_t total = 0;
  // The reader stops after the first zero block, at 512 + 100352 + 512 = size - 512 bytes.
  LayerGuard exact = LayerGuard::gzip(as_bytes(gz), size - 512, total);
  EXPECT_EQ(read_all(exact).size(), 1U);
  // 1000 compressed bytes allow 200000 bytes, and the largest size_t gives the uint64 maximum
  // instead of wrapping.
  EXPECT_EQ(LayerGuard::default_allowance(1000), 200000U);
  EXPECT_EQ(LayerGuard::default_allowance(std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(LayerGuard, ReadsEveryGzipMemberAndReportsCorruption) {
  // first has no end blocks, so the reader runs from the first gzip member straight into the
  // second.
  const std::string first = TarBuilder().file("one", "1").str();
  std::string noise(300000, ' ');
  std::uint32_t state = 12345;
  // Deterministic pseudo-random lowercase letters from a fixed seed, so the bytes are the same
  // each run.
  for (char& c : noise) c = static_cast<char>('a' + ((state = state * 1103515245 + 12345) >> 16) % 26);
  const std::string second = TarBuilder().file("two", noise).end().str();
  const std::string both = gzip(first) + gzip(second);
  std::uint64_t total = 0;
  LayerGuard guard = LayerGuard::gzip(as_bytes(both), LayerGuard::default_allowance(both.size()), total);
  std::vector<ReadEntry> entries = read_all(guard);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].contents.size(), 300000U);

  std::string bad_crc = gzip(second);
  // The gzip trailer is the CRC-32 followed by the length, four bytes each; the sixth byte from
  // the end lies in the CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_header = gzip(second);
  // The first byte of a gzip member belongs to its fixed magic.
  bad_header[0] = 'x';
  // The trailing "junk" is read as the header of a further member, and "truncated" drops the
  // trailer's length field.
  const std::string whole = gzip(second);
  struct Case {
    const char* name;
    std::string blob;
    std::string_view message;
  };
  const Case cases[] = {
      {"crc mismatch", bad_crc, "incorrect data check"},
      {"not gzip", bad_header, "incorrect header check"},
      {"truncated", whole.substr(0, whole.size() - 4), "gzip stream ends before its trailer"},
      {"garbage after a member", whole + "junk", "incorrect header check"},
      {"empty", "", "gzip stream ends before its trailer"},
  };
  // An empty gzip layer has no allowance at all.
  std::uint64_t zero = 0;
  LayerGuard empty = LayerGuard::gzip({}, LayerGuard::default_allowance(0), zero);
  EXPECT_THROW(drain(empty), TarError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t t = 0;
    // An allowance of 1 << 30 is far above these streams, so each error comes from the stream
    // itself.
    LayerGuard g = LayerGuard::gzip(as_bytes(c.blob), 1 << 30, t);
    try {
      drain(g);
      ADD_FAILURE() << "no error";
    } catch (const TarError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace wardend::image
