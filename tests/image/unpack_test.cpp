/*
 * Tests unpack_layer against a Sandbox: a temporary directory with the destination at a/root and a
 * canary tree beside it. The tree is snapshotted at construction and compared after each case, so
 * any write landing outside the root shows up. Layers come from TarBuilder through layer(), which
 * appends the end blocks. Sandbox::apply unpacks them in order and returns the first ImageError
 * message. Cases cover escaping paths and links, whiteouts and opaque markers, limits carried in
 * UnpackCounters, path depth, deferred directory modes, ownership, entry types, quoting and the
 * path helpers.
 */
#include "image/unpack.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "image/error.hpp"
#include "image/tar_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::image {
namespace {

namespace stdfs = std::filesystem;
using testing::as_bytes;
using testing::gzip;
using testing::pax_record;
using testing::TarBuilder;
using testing::TarHeader;
using testing::TempDir;

constexpr std::string_view kTarMedia = "application/vnd.oci.image.layer.v1.tar";
constexpr std::string_view kGzipMedia = "application/vnd.oci.image.layer.v1.tar+gzip";

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const stdfs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct stat lstat_of(const stdfs::path& p) {
  struct stat st {};
  // Uses EXPECT, so a failed lstat is recorded and a zeroed stat is returned to the caller.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A test directory with a destination at <tmp>/a/root and a canary tree beside it, at <tmp>/outside, that
// no layer may change.
class Sandbox {
 public:
  Sandbox() {
    stdfs::create_directories(root());
    stdfs::create_directories(outside() / "d");
    write_text(outside() / "x", "canary x");
    write_text(outside() / "passwd", "canary passwd");
    write_text(outside() / "d" / "inner", "canary inner");
    ::chmod(outside().c_str(), 0755);
    // Taken after outside is set to 0755, so that mode is part of the baseline.
    before_ = snapshot();
  }

  stdfs::path root() const { return tmp_ / "a" / "root"; }
  stdfs::path outside() const { return tmp_ / "outside"; }

  // Every object outside the destination: type, mode, link count, size and contents.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    auto describe = [](const stdfs::path& p) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      // Records mode, link count and owner, plus the contents of regular files; a failed lstat
      // gives a zeroed description.
      std::string text = std::to_string(st.st_mode) + "/" + std::to_string(st.st_nlink) + "/" + std::to_string(st.st_uid);
      if (S_ISREG(st.st_mode)) text += "/" + read_text(p);
      return text;
    };
    // The temporary directory itself counts, as does everything below it, including a, the root's
    // parent.
    out[tmp_.path().string()] = describe(tmp_.path());
    for (auto it = stdfs::recursive_directory_iterator(tmp_.path()); it != stdfs::recursive_directory_iterator(); ++it) {
      // The root is neither recorded nor descended into, since layers are meant to change it.
      if (it->path() == root()) {
        it.disable_recursion_pending();
        continue;
      }
      out[it->path().string()] = describe(it->path());
    }
    return out;
  }

  void expect_canary_intact() const { EXPECT_EQ(snapshot(), before_); }

  // Applies the layers in order, each a plain tar; returns the error text, or "" when every layer applies.
  std::string apply(const std::vector<std::string>& layers, UnpackCounters& counters,
                    std::string_view media = kTarMedia) const {
    // Stops at the first failing layer, so later layers are not applied.
    for (const std::string& layer : layers) {
      try {
        unpack_layer(root(), media, as_bytes(layer), counters);
      } catch (const ImageError& e) {
        // Any ImageError must be of the Unpack kind; other exception types propagate.
        EXPECT_EQ(e.kind(), ImageError::Kind::Unpack);
        return e.message();
      }
    }
    return "";
  }
  std::string apply(const std::vector<std::string>& layers) const {
    UnpackCounters counters;
    return apply(layers, counters);
  }

 private:
  TempDir tmp_;
  std::map<std::string, std::string> before_;
};

std::string layer(const std::function<void(TarBuilder&)>& build) {
  TarBuilder tar;
  build(tar);
  tar.end();
  return tar.str();
}

TEST(UnpackLayer, NothingEscapesTheDestination) {
  const std::string xdev = "Invalid cross-device link (os error 18)";
  const std::string etc_probe = "wardend-unpack-escape-probe";
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Sandbox&)> layers;
    std::string message;  // "" for success
    std::function<void(const Sandbox&)> check = nullptr;
  };
  // Escapes through symlinks fail with os error 18 at the first component that would leave the
  // root, so the message names that partial path. That is "evil/outside" for "../..", and only the
  // first component of the outside path for a link to /. A link to "." stays inside, so
  // self/self/inside lands at root/inside.
  const std::vector<Case> cases = {
      {"absolute path",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.file((s.outside() / "planted").string(), "x"); })}; },
       "unpack error: layer entry \"{outside}/planted\" rejected: is absolute"},
      {"dot-dot path", [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.file("etc/../../../outside/planted", "x"); })}; },
       "unpack error: layer entry \"etc/../../../outside/planted\" rejected: contains `..`"},
      {"dot-dot directory", [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.dir(".."); })}; },
       "unpack error: layer entry \"..\" rejected: contains `..`"},
      {"dot-slash path accepted", [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.file("./etc/hosts", "h"); })}; }, "",
       [](const Sandbox& s) { EXPECT_EQ(read_text(s.root() / "etc/hosts"), "h"); }},
      {"file under a link to /",
       [](const Sandbox& s) {
         return std::vector{layer([&](TarBuilder& t) {
           // With evil pointing at /, the rest of the path spells the outside directory's absolute
           // path.
           t.symlink("evil", "/").file("evil/" + s.outside().relative_path().string() + "/planted", "x");
         })};
       },
       "unpack error: cannot create \"evil/{outside_rel_first}\": " + xdev},
      {"file under a link to /etc",
       [&](const Sandbox&) { return std::vector{layer([&](TarBuilder& t) { t.symlink("evil", "/etc").file("evil/" + etc_probe, "x"); })}; },
       "unpack error: cannot create \"evil/" + etc_probe + "\": " + xdev},
      {"file under a link climbing out",
       [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.symlink("evil", "../..").file("evil/outside/planted", "x"); })}; },
       "unpack error: cannot create \"evil/outside\": " + xdev},
      {"file under a parent an earlier layer made a link",
       [](const Sandbox& s) {
         // The second layer's file meets the link the first layer left at lib.
         return std::vector{layer([&](TarBuilder& t) { t.symlink("lib", s.outside().string()); }),
                            layer([](TarBuilder& t) { t.file("lib/planted", "x"); })};
       },
       "unpack error: cannot create \"lib/planted\": " + xdev},
      {"file under a link to the root itself",
       [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.symlink("self", ".").file("self/self/inside", "in"); })}; }, "",
       [](const Sandbox& s) { EXPECT_EQ(read_text(s.root() / "inside"), "in"); }},
      {"hard link to an absolute path",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.hardlink("h", (s.outside() / "x").string()); })}; },
       "unpack error: hard link \"h\" -> \"{outside}/x\" rejected: target is absolute"},
      {"hard link climbing out", [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.hardlink("h", "../x"); })}; },
       "unpack error: hard link \"h\" -> \"../x\" rejected: target contains `..`"},
      {"hard link through a linked parent",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.symlink("evil", s.outside().string()).hardlink("h", "evil/x"); })}; },
       "unpack error: cannot hard link \"h\": " + xdev},
      {"hard link to a link pointing out links the link",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.symlink("s", (s.outside() / "x").string()).hardlink("h", "s"); })}; },
       "",
       [](const Sandbox& s) {
         // A hard link naming a symlink links the symlink itself: same inode, still a link.
         struct stat st = lstat_of(s.root() / "h");
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(st.st_ino, lstat_of(s.root() / "s").st_ino);
       }},
      {"whiteout under a link pointing out",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.symlink("evil", s.outside().string()).file("evil/.wh.passwd", ""); })}; },
       ""},
      {"opaque marker under a link pointing out removes only the link",
       [](const Sandbox& s) { return std::vector{layer([&](TarBuilder& t) { t.symlink("evil", s.outside().string()).file("evil/.wh..wh..opq", ""); })}; },
       "", [](const Sandbox& s) { EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(s.root() / "evil"))); }},
      {"whiteout naming the parent of the destination",
       [](const Sandbox&) { return std::vector{layer([](TarBuilder& t) { t.file("keep", "k").file(".wh...", "").file(".wh..", "").file(".wh.", ""); })}; },
       "", [](const Sandbox& s) { EXPECT_EQ(read_text(s.root() / "keep"), "k"); }},
      {"deferred mode of a directory replaced by a link pointing out",
       [](const Sandbox& s) {
         // d/ gets a deferred mode 0700, is whited out, then replaced by a link pointing out; the
         // canary check shows the mode never reached outside.
         return std::vector{layer([&](TarBuilder& t) { t.dir("d/", 0700).file(".wh.d", "").symlink("d", s.outside().string()); })};
       },
       ""},
      {"deferred mode of a directory that is a link pointing out",
       [](const Sandbox& s) {
         // d is already a link pointing out; the d entry gives no error, and the first creation
         // beneath it is refused.
         return std::vector{layer([&](TarBuilder& t) { t.symlink("d", s.outside().string()); }),
                            layer([](TarBuilder& t) { t.dir("d", 0700).dir("d/sub", 0700); })};
       },
       "unpack error: cannot create \"d/sub\": " + xdev},
      {"file over a link to an outside file",
       [](const Sandbox& s) {
         // A regular file replaces the link rather than writing through it.
         return std::vector{layer([&](TarBuilder& t) { t.symlink("f", (s.outside() / "x").string()); }),
                            layer([](TarBuilder& t) { t.file("f", "replaced"); })};
       },
       "",
       [](const Sandbox& s) {
         EXPECT_TRUE(S_ISREG(lstat_of(s.root() / "f").st_mode));
         EXPECT_EQ(read_text(s.root() / "f"), "replaced");
       }},
      {"symlink and hard link over a link pointing out",
       [](const Sandbox& s) {
         return std::vector{layer([&](TarBuilder& t) {
           // l and m both point out and are then replaced, l by a hard link and m by a symlink to
           // target, so both read "t".
           t.symlink("l", s.outside().string()).file("target", "t").hardlink("l", "target").symlink("m", s.outside().string()).symlink("m", "target");
         })};
       },
       "", [](const Sandbox& s) { EXPECT_EQ(read_text(s.root() / "l"), "t"); EXPECT_EQ(read_text(s.root() / "m"), "t"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // The messages hold {outside} and {outside_rel_first}, filled in per sandbox because its
    // temporary path differs each run. For an outside path of /tmp/x/outside, the relative first
    // component is "tmp".
    std::string expected = c.message;
    auto replace = [&](std::string_view key, const std::string& value) {
      for (std::size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, key.size(), value);
    };
    replace("{outside}", sandbox.outside().string());
    replace("{outside_rel_first}", sandbox.outside().relative_path().begin()->string());
    EXPECT_EQ(sandbox.apply(c.layers(sandbox)), expected);
    if (c.check) c.check(sandbox);
    sandbox.expect_canary_intact();
    // Checked after every case, not only the one that links to /etc.
    EXPECT_FALSE(stdfs::exists("/etc/" + etc_probe));
  }
}

TEST(UnpackLayer, LimitsAndRefusals) {
  constexpr std::uint64_t kObjects = 4000000;
  constexpr std::uint64_t kBytes = 21474836480ULL;
  const std::string three_objects = layer([](TarBuilder& t) { t.dir("a/").file("a/f", "f").symlink("a/s", "f"); });
  // header + 512 contents + header + header + the zero block the reader stops at
  constexpr std::uint64_t kThreeObjectsRead = 5 * 512;
  const std::string objects_message =
      "unpack error: image creates more than 4000000 filesystem objects; refusing a possible inode-exhaustion attack";
  const std::string bytes_message =
      "image exceeds the 21474836480-byte total uncompressed limit; refusing a possible disk-fill";
  TarHeader sparse;
  sparse.name = "holes";
  sparse.type = 'S';
  // The zeros compress to a small fraction of their size, and the gzip path refuses them while
  // writing "zeros".
  const std::string zeros = layer([](TarBuilder& t) { t.file("zeros", std::string(4 << 20, '\0')); });
  // The first member has no end blocks, so both read as one archive: two 1024-byte entries plus
  // the zero block give 2048 + 512 bytes.
  const std::string two_members =
      gzip(TarBuilder().file("one", "1").str()) + gzip(layer([](TarBuilder& t) { t.file("two", "2"); }));
  const std::string inner = layer([&](TarBuilder& t) { t.file("ok", "x").header(sparse); });
  // The first 1000 bytes: the header and 488 of the 2000 content bytes.
  const std::string truncated = TarBuilder().file("a", std::string(2000, 'a')).str().substr(0, 1000);

  struct Case {
    const char* name;
    std::string blob;
    std::string_view media;
    UnpackCounters start;
    std::string message;
    UnpackCounters end = {};  // checked when the layer applies
  };
  // UnpackCounters are {bytes, objects}. Starting at kObjects - 3 ends exactly at kObjects, while
  // at kObjects - 2 the third object is refused. kBytes - 2560 ends exactly at kBytes; one byte
  // more fails when the final block is read as a header. From kBytes - 1024, the headers of a/ and
  // a/f reach the limit, so the 512 content bytes of a/f fail.
  const Case cases[] = {
      {"objects up to the limit", three_objects, kTarMedia, {0, kObjects - 3}, "", {kThreeObjectsRead, kObjects}},
      {"objects one past the limit", three_objects, kTarMedia, {0, kObjects - 2}, objects_message},
      {"bytes up to the limit", three_objects, kTarMedia, {kBytes - kThreeObjectsRead, 0}, "", {kBytes, 3}},
      {"bytes past the limit at a header", three_objects, kTarMedia, {kBytes - kThreeObjectsRead + 1, 0},
       "unpack error: unreadable entry: " + bytes_message},
      {"bytes past the limit in contents", three_objects, kTarMedia, {kBytes - 1024, 0},
       "unpack error: cannot write \"a/f\": " + bytes_message},
      {"gzip bomb", gzip(zeros), kGzipMedia, {},
       "unpack error: cannot write \"zeros\": gzip layer decompresses past its allowance; refusing a possible bomb"},
      {"sparse entry", layer([&](TarBuilder& t) { t.header(sparse); }), kTarMedia, {},
       "unpack error: unreadable entry: GNU sparse tar entry; refusing (no place in an image layer, and an OOM vector)"},
      {"PAX sparse records", layer([](TarBuilder& t) { t.extension('x', pax_record("GNU.sparse.size", "9")).file("f", ""); }),
       kTarMedia, {},
       "unpack error: unreadable entry: GNU sparse tar entry; refusing (no place in an image layer, and an OOM vector)"},
      {"sparse member of a tar inside a file", layer([&](TarBuilder& t) { t.file("layer.tar", inner); }), kTarMedia, {},
       "unpack error: cannot write \"layer.tar\": GNU sparse tar entry; refusing (no place in an image layer, and an "
       "OOM vector)"},
      {"oversized long name", layer([](TarBuilder& t) { t.extension('L', std::string(8388609, 'n')).file("f", ""); }),
       kTarMedia, {}, "unpack error: unreadable entry: oversized tar extension header; refusing a possible memory-exhaustion layer"},
      {"two gzip members", two_members, "application/vnd.docker.image.rootfs.diff.tar.gzip", {}, "", {2048 + 512, 2}},
      {"zstd is read as a plain tar", gzip(zeros), "application/vnd.oci.image.layer.v1.tar+zstd", {},
       "unpack error: unreadable entry: archive header checksum mismatch"},
      {"truncated archive", truncated, kTarMedia, {}, "unpack error: cannot write \"a\": the archive ends inside an entry"},
  };
  // Each layer from memory and, as the pull hands it over, from a file read a piece at a time: the same outcome.
  for (const Case& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_file ? " (from a file)" : ""));
      Sandbox sandbox;
      UnpackCounters counters = c.start;
      try {
        if (from_file) {
          // An anonymous memory file holds the blob, and its size is passed along with the
          // descriptor.
          fs::UniqueFd file(::memfd_create("layer", MFD_CLOEXEC));
          ASSERT_TRUE(file);
          fs::write_all(file.get(), as_bytes(c.blob));
          unpack_layer(sandbox.root(), c.media, file.get(), c.blob.size(), counters);
        } else {
          unpack_layer(sandbox.root(), c.media, as_bytes(c.blob), counters);
        }
        // Reached only when the layer applied, so a case that expects an error fails here.
        EXPECT_EQ("", c.message);
        EXPECT_EQ(counters.bytes, c.end.bytes);
        EXPECT_EQ(counters.objects, c.end.objects);
      } catch (const ImageError& e) {
        EXPECT_EQ(e.message(), c.message);
      }
      // The canary is checked whether the layer applied or not.
      sandbox.expect_canary_intact();
    }
  }
}

TEST(UnpackLayer, CountsObjectsTheWayTheyAreMade) {
  Sandbox sandbox;
  UnpackCounters counters;
  // "a" and "a/b" are made for the file, "c/" for itself; the file written twice counts twice.
  EXPECT_EQ(sandbox.apply({layer([](TarBuilder& t) { t.file("a/b/f", "1").dir("c/").file("a/b/f", "2"); })}, counters), "");
  EXPECT_EQ(counters.objects, 5U);
  // Directories that exist already are not counted; whiteouts and removals never lower the count.
  EXPECT_EQ(sandbox.apply({layer([](TarBuilder& t) { t.dir("a/").dir("a/b/").file("a/.wh.b", "").hardlink("h", "c"); })},
                          counters),
            "unpack error: cannot hard link \"h\": Operation not permitted (os error 1)");
  // The second layer still adds one object, though it ends at the hard link, which fails because c
  // is a directory.
  EXPECT_EQ(counters.objects, 6U);
}

TEST(UnpackLayer, WhiteoutsAndOpaqueDirectories) {
  Sandbox sandbox;
  const std::string base = layer([](TarBuilder& t) {
    t.file("etc/hosts", "h").file("etc/passwd", "p").file("tree/sub/deep", "d").file("x/keep", "k").file("o/a", "a").file("o/b", "b").file("q/a", "a");
  });
  const std::string top = layer([](TarBuilder& t) {
    t.file("etc/.wh.hosts", "")
        .file(".wh.tree", "")
        .dir(".wh.x")                      // a whiteout whatever its type
        .dir("o/", 0750)
        .file("o/.wh..wh..opq", "")
        .file("o/new", "n")
        .dir("q/", 0750)
        .file("q/.wh..wh..opq", "");      // nothing after the marker: q stays absent
  });
  ASSERT_EQ(sandbox.apply({base, top}), "");
  const stdfs::path r = sandbox.root();
  EXPECT_FALSE(stdfs::exists(r / "etc/hosts"));
  EXPECT_EQ(read_text(r / "etc/passwd"), "p");
  EXPECT_FALSE(stdfs::exists(r / "tree"));
  EXPECT_FALSE(stdfs::exists(r / "x"));
  EXPECT_FALSE(stdfs::exists(r / ".wh.x"));
  EXPECT_FALSE(stdfs::exists(r / "etc/.wh.hosts"));
  // The marker clears what base put in o; o/new is written after it, and o keeps the 0750 its
  // entry gave.
  EXPECT_FALSE(stdfs::exists(r / "o/a"));
  EXPECT_EQ(read_text(r / "o/new"), "n");
  EXPECT_EQ(lstat_of(r / "o").st_mode & 07777, 0750U);
  EXPECT_FALSE(stdfs::exists(r / "q"));
  sandbox.expect_canary_intact();
}

// A whiteout reached through a symbolic link removes a directory the previous entry left the writer in: the
// next entry beneath that directory makes it again instead of writing into the removed one.
TEST(UnpackLayer, AWhiteoutThroughALinkAliasLeavesNoStaleDirectory) {
  Sandbox sandbox;
  const std::string base = layer([](TarBuilder& t) { t.file("d/e/f1", "1"); });
  const std::string top = layer([](TarBuilder& t) {
    // Through alias, .wh.e names d/e, so both f1 from base and f0 from this layer go.
    t.file("d/e/f0", "0").symlink("alias", "d").file("alias/.wh.e", "").file("d/e/f2", "2");
  });
  ASSERT_EQ(sandbox.apply({base, top}), "");
  const stdfs::path r = sandbox.root();
  EXPECT_EQ(read_text(r / "d/e/f2"), "2");
  EXPECT_FALSE(stdfs::exists(r / "d/e/f1"));
  EXPECT_FALSE(stdfs::exists(r / "d/e/f0"));
  sandbox.expect_canary_intact();
}

// Entry paths are bounded in depth: one extension record can otherwise name a chain of hundreds of thousands
// of directories, made in seconds and costly to walk or remove.
TEST(UnpackLayer, EntryPathsDeeperThanTheLimitAreRefused) {
  // chain(n, leaf) is n "d" components followed by the leaf, n + 1 components in all.
  auto chain = [](std::size_t levels, std::string_view leaf) {
    std::string path;
    for (std::size_t i = 0; i < levels; ++i) path += "d/";
    return path + std::string(leaf);
  };
  struct Case {
    const char* name;
    std::string path;
    char type;
    std::string message;  // "" when the layer applies
  };
  // image_path_depth_limit + 1 components, one past the limit.
  const std::string deep_file = chain(image_path_depth_limit, "f");
  const std::string deep_dir = chain(image_path_depth_limit, "d/");
  // chain(image_path_depth_limit - 1, "f") has exactly the limit's count of components. The
  // directory case adds "./", "." and empty parts that are not counted, leaving the limit's count
  // of d components.
  const Case cases[] = {
      {"a file at the limit", chain(image_path_depth_limit - 1, "f"), '0', ""},
      {"a directory at the limit, dots and empty components not counted",
       "./" + chain(image_path_depth_limit - 1, "d/./") + "/", '5', ""},
      {"a file one past the limit", deep_file, '0',
       fmt::format("unpack error: layer entry \"{}\" rejected: is nested more than 1024 levels deep", deep_file)},
      {"a directory one past the limit", deep_dir, '5',
       fmt::format("unpack error: layer entry \"{}\" rejected: is nested more than 1024 levels deep", deep_dir)},
      {"a whiteout one past the limit", chain(image_path_depth_limit, ".wh.x"), '0',
       fmt::format("unpack error: layer entry \"{}\" rejected: is nested more than 1024 levels deep",
                   chain(image_path_depth_limit, ".wh.x"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string blob = layer([&](TarBuilder& t) {
      // The path comes from a PAX record, since the 100-byte name field would cut it; the
      // placeholder's own name is replaced.
      t.extension('x', pax_record("path", c.path));
      if (c.type == '5') {
        t.dir("placeholder");
      } else {
        t.file("placeholder", "x");
      }
    });
    EXPECT_EQ(sandbox.apply({blob}), c.message);
    sandbox.expect_canary_intact();
  }
  EXPECT_EQ(check_entry_path(deep_file), "is nested more than 1024 levels deep");
  // The first offending component decides.
  EXPECT_EQ(check_entry_path(deep_file + "/../x"), "is nested more than 1024 levels deep");
  // A ".." met before the depth is passed decides instead.
  EXPECT_EQ(check_entry_path("../" + deep_file), "contains `..`");
}

TEST(UnpackLayer, DirectoryAttributesGoDeepestFirst) {
  Sandbox sandbox;
  testing::LogCapture logs("debug");
  // The marker removes x after its entries were listed, so each reopen at the end of the layer fails and
  // logs, in the order the attributes are applied.
  ASSERT_EQ(sandbox.apply({layer([](TarBuilder& t) {
              // The root's "./" entry still reopens, so it does not appear in the logs; x/y/z/
              // comes before x/y/, and x/ comes last.
              t.dir("x/", 0700).dir("./", 0755).dir("x/y/", 0700).dir("x/y/z/", 0700).dir("x/w/", 0700).file("x/.wh..wh..opq", "");
            })}),
            "");
  std::vector<std::string> order;
  for (const std::string& line : logs.matching({"could not reopen a directory to set its mode"})) {
    std::size_t at = line.find("path=");
    // Keeps the text from "path=" to the end of the line, with trailing newlines stripped.
    std::string field = line.substr(at);
    while (!field.empty() && field.back() == '\n') field.pop_back();
    order.push_back(field);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"path=\"x/y/z/\"", "path=\"x/y/\"", "path=\"x/w/\"", "path=\"x/\""}));
}

TEST(UnpackLayer, WhiteoutsRemoveTreesWithoutFollowingLinks) {
  Sandbox sandbox;
  std::string deep = "t/deep";
  // 300 nested d directories below t/deep.
  for (int i = 0; i < 300; ++i) deep += "/d";
  const std::string base = layer([&](TarBuilder& t) {
    // Each part of t is a hazard for removal. There are links pointing out by absolute and
    // relative path, and a hard link to a link to an outside file. There are directories with mode
    // 0 and 0555, each holding a file, and a deep chain.
    t.symlink("t/out", sandbox.outside().string())
        .symlink("t/up", "../../../outside")
        .symlink("t/sub/outfile", (sandbox.outside() / "x").string())
        .hardlink("t/sub/hard", "t/sub/outfile")
        .dir("t/locked/", 0)
        .file("t/locked/f", "f")
        .dir("t/ro/", 0555)
        .file("t/ro/f", "f")
        .file(deep + "/leaf", "leaf");
  });
  ASSERT_EQ(sandbox.apply({base, layer([](TarBuilder& t) { t.file(".wh.t", ""); })}), "");
  // symlink_status, so a t left behind as a dangling link would still count as present.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(sandbox.root() / "t")));
  sandbox.expect_canary_intact();
}

TEST(UnpackLayer, EntryAttributesAndTypes) {
  Sandbox sandbox;
  TarHeader setuid;
  setuid.name = "bin/su";
  setuid.mode = 04755;
  setuid.uid = 1234;
  setuid.gid = 5678;
  setuid.size = 1;
  TarHeader no_gid;
  no_gid.name = "no-gid";
  no_gid.uid = 1234;
  // No gid field, so ownership is left alone and the file keeps the uid it was created with, 0
  // here.
  no_gid.gid = std::nullopt;
  TarHeader huge_uid;
  huge_uid.name = "huge-uid";
  // Too big for seven octal digits, so the builder writes it base-256; the uid stays as it was
  // while gid 77 is applied.
  huge_uid.uid = 0x1FFFFFFFFULL;
  huge_uid.gid = 77;
  TarHeader fifo;
  fifo.name = "fifo";
  fifo.type = '6';
  TarHeader device;
  device.name = "dev/null";
  device.type = '3';
  // A regular file sits where a later entry names a directory.
  write_text(sandbox.root() / "was-a-file", "f");
  // Captures warnings, to check that skipping the fifo is logged once.
  testing::LogCapture logs("warn");
  ASSERT_EQ(sandbox.apply({layer([&](TarBuilder& t) {
              t.header(setuid).data("s").header(no_gid).header(huge_uid).header(fifo).header(device)
                  .dir("./", 0711)
                  .dir("was-a-file", 0600)
                  .dir("a/", 0555)
                  .dir("a/b/", 0700)
                  .file("a/b/f", "f")
                  .file("plain", "p", 0640)
                  .hardlink("plain-link", "plain");
            })}),
            "");
  const stdfs::path r = sandbox.root();
  struct stat su = lstat_of(r / "bin/su");
  EXPECT_EQ(su.st_mode & 07777, 04755U);
  EXPECT_EQ(su.st_uid, 1234U);
  EXPECT_EQ(su.st_gid, 5678U);
  EXPECT_EQ(lstat_of(r / "no-gid").st_uid, 0U);
  EXPECT_EQ(lstat_of(r / "huge-uid").st_uid, 0U);  // left unchanged
  EXPECT_EQ(lstat_of(r / "huge-uid").st_gid, 77U);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r / "fifo")));
  EXPECT_FALSE(stdfs::exists(r / "dev/null"));
  EXPECT_EQ(logs.matching({"skipping an entry type images should not carry", "fifo"}).size(), 1U);
  EXPECT_EQ(lstat_of(r).st_mode & 07777, 0711U);
  // The directory entry over an existing file keeps the file and applies only its mode.
  EXPECT_TRUE(S_ISREG(lstat_of(r / "was-a-file").st_mode));
  EXPECT_EQ(lstat_of(r / "was-a-file").st_mode & 07777, 0600U);
  // a has 0555, yet a/b/f was written inside it, because directory modes wait until the layer's
  // entries are done.
  EXPECT_EQ(lstat_of(r / "a").st_mode & 07777, 0555U);
  EXPECT_EQ(lstat_of(r / "a/b").st_mode & 07777, 0700U);
  EXPECT_EQ(read_text(r / "a/b/f"), "f");
  EXPECT_EQ(lstat_of(r / "plain").st_mode & 07777, 0640U);
  EXPECT_EQ(lstat_of(r / "plain-link").st_ino, lstat_of(r / "plain").st_ino);
  sandbox.expect_canary_intact();
}

TEST(UnpackLayer, FailuresNameTheEntryInQuotedForm) {
  TarHeader no_link;
  no_link.name = "h";
  // The link field is empty, so this hard link, and the symlink copied from it, point to nothing.
  no_link.type = '1';
  TarHeader no_target = no_link;
  no_target.name = "s";
  no_target.type = '2';
  struct Case {
    const char* name;
    std::vector<std::string> layers;
    std::string message;
  };
  // quote_path writes \xFF for a byte outside UTF-8 and escapes \n and the quote. The first entry
  // makes "p\xffq\n" a file, so the second fails beneath it with os error 20.
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8",
       {layer([](TarBuilder& t) { t.file("p\xffq\n", "f").file("p\xffq\n/x", "x"); })},
       "unpack error: cannot create \"p\\xFFq\\n/x\": Not a directory (os error 20)"},
      {"a file over a directory", {layer([](TarBuilder& t) { t.dir("d").file("d", "x"); })},
       "unpack error: cannot create \"d\": Is a directory (os error 21)"},
      {"a directory under a file", {layer([](TarBuilder& t) { t.file("f", "x").dir("f/\"q\"/deeper"); })},
       "unpack error: cannot create \"f/\\\"q\\\"\": Not a directory (os error 20)"},
      {"a hard link to nothing", {layer([&](TarBuilder& t) { t.header(no_link); })}, "unpack error: \"h\" is a link to nothing"},
      {"a symlink to nothing", {layer([&](TarBuilder& t) { t.header(no_target); })},
       "unpack error: \"s\" is a symlink to nothing"},
      {"a hard link to a missing target", {layer([](TarBuilder& t) { t.hardlink("h", "missing"); })},
       "unpack error: cannot hard link \"h\": No such file or directory (os error 2)"},
      {"a symlink over a directory", {layer([](TarBuilder& t) { t.dir("d").symlink("d", "x"); })},
       "unpack error: cannot link \"d\": File exists (os error 17)"},
      {"a way through links that changed under it",
       {layer([](TarBuilder& t) {
         // l and l2 lead to real at first. After l2 becomes a file, l/b is resolved afresh through
         // it and fails.
         t.dir("real/").symlink("l2", "real").symlink("l", "l2").file("l/a", "a").file("l2", "now a file").file("l/b", "b");
       })},
       "unpack error: cannot create \"l/b\": Not a directory (os error 20)"},
      // d/e is made again for d/e/b after the whiteout, so the last entry meets a directory.
      {"a directory removed under the way to the next entry",
       {layer([](TarBuilder& t) { t.file("d/e/a", "a").file("d/.wh.e", "").file("d/e/b", "b").file("d/e", "x"); })},
       "unpack error: cannot create \"d/e\": Is a directory (os error 21)"},
      {"a NUL in a PAX path", {layer([](TarBuilder& t) { t.extension('x', pax_record("path", std::string("a\0b", 3))).file("f", ""); })},
       "unpack error: unreadable entry path: the path holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    EXPECT_EQ(sandbox.apply(c.layers), c.message);
    sandbox.expect_canary_intact();
  }
  UnpackCounters counters;
  try {
    // The failure to open a missing rootfs is reported with its path quoted.
    unpack_layer("/nonexistent/wardend-rootfs", kTarMedia, {}, counters);
    ADD_FAILURE() << "opened a missing rootfs";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.message(), "unpack error: cannot open rootfs \"/nonexistent/wardend-rootfs\": No such file or directory (os error 2)");
  }
}

TEST(UnpackLayer, PathHelpers) {
  EXPECT_EQ(check_entry_path("/etc/passwd"), "is absolute");
  EXPECT_EQ(check_entry_path("etc/../../x"), "contains `..`");
  // A path that is absolute is reported as absolute, even when it also holds "..".
  EXPECT_EQ(check_entry_path("/../x"), "is absolute");
  EXPECT_EQ(check_entry_path("./etc/hosts"), std::nullopt);
  // Only a whole ".." component counts.
  EXPECT_EQ(check_entry_path("a/..b/c.."), std::nullopt);
  struct Case {
    std::string_view path;
    std::optional<std::string> target;
  };
  // ".wh." is stripped from the last component, and so are a leading "./" and a trailing "/".
  // ".wh..wh..opq" names its own directory. Names that reduce to ".", ".." or nothing give "", so
  // the earlier case keeps its file. A missing second dot, the prefix elsewhere in a name, or
  // bytes outside UTF-8 give nullopt.
  const Case cases[] = {
      {"etc/.wh.hosts", "etc/hosts"}, {"./etc/.wh.hosts", "etc/hosts"}, {".wh.x", "x"}, {"d/.wh..wh..opq", "d"},
      {".wh..wh..opq", ""},           {".wh.", ""},                     {".wh..", ""},  {".wh...", ""},
      {".wh", std::nullopt},          {"a/.wh\xff.x", std::nullopt},    {"x.wh.y", std::nullopt},
      {".wh.\xff", std::nullopt},     {"d/.wh.x/", "d/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(whiteout_target(c.path), c.target);
  }
  EXPECT_EQ(quote_path("a\"b\\c\td\x01\xc3\xa9\xc2\x85\xe2\x82"), "\"a\\\"b\\\\c\\td\\u{1}\xc3\xa9\\u{85}\\xE2\\x82\"");
}

}  // namespace
}  // namespace wardend::image
