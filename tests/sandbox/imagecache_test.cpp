// The image cache on a temporary directory: keys, use marks, sizes, the survey, eviction to the budget (on
// sparse files), the staging sweep, and the image step of an open with a stand-in for the pull.
#include "sandbox/imagecache.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "image/error.hpp"
#include "sandbox/backend.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void write(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes no disk space.
void sparse(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void set_mtime(const stdfs::path& path, std::int64_t seconds, bool follow = true) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t mtime(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

std::string key(char c) { return std::string(64, c); }

// A chain of `levels` directories named "d" below `top`, made through descriptors (a path that long could not
// be named whole), with a sparse file "big" of `size` bytes in the last one.
void deep_chain(const stdfs::path& top, std::size_t levels, std::uint64_t size = 0) {
  stdfs::create_directories(top);
  fs::UniqueFd cur = fs::open_file(top, O_RDONLY | O_DIRECTORY);
  for (std::size_t i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
    cur = fs::UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur);
  }
  fs::UniqueFd file(::openat(cur.get(), "big", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
}

// Lowers this process's soft descriptor limit for one test.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower{soft, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

 private:
  rlimit saved_{};
};

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImageCacheKey, HashesTheReferenceTextAsItCame) {
  const std::pair<std::string, std::string> cases[] = {
      {"team/app:1.2", "3175beeab31a9919c7323adabb5d6a5ab3587820f1b483610be1527a68adb08e"},
      {"alpine", "7d7297cf2a24e6c9df5149c2c083c5695fa02bb478dcb763a0ed730bd54f5d0a"},
      {" alpine", "85ba769fe9cbba4f79814dea75b22a5d477092eee0d158ddc5cd0ecdb4f6fa74"},
      {"docker.io/library/alpine:latest", "13035565bfdf72407e13e00eacf8443c5c3c384ab065dd3a62321012e6dc2635"},
      {"", "04be86827bb27523b768b8266ce1f53aab57d325557e02bf66bd4e75f5f2a1ab"},
  };
  for (const auto& [reference, want] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(image_cache_key(reference), want);
  }
}

TEST(ImageCacheFiles, ConfigPathSitsBesideTheImage) {
  EXPECT_EQ(image_config_path("/data/images/" + key('a')), "/data/images/" + key('a') + ".image-config.json");
  EXPECT_EQ(image_config_path("images/default-empty"), "images/default-empty.image-config.json");
  EXPECT_EQ(image_config_path(std::string("/data/images/\xff\xfe")), "/data/images/image.image-config.json");
}

TEST(ImageCacheFiles, StoredConfigurationIsWrittenWholeByOneRename) {
  testing::TempDir dir;
  const stdfs::path image = dir / "images" / key('a');
  stdfs::create_directories(image);
  const image::ImageConfig config{{"A=1", "B=two"}, "/srv", std::nullopt};
  write_image_config(image, config);
  EXPECT_EQ(fs::read_file(image_config_path(image)), image::image_config_text(config));
  write_image_config(image, image::ImageConfig{});
  EXPECT_EQ(image::read_stored_image_config(fs::read_file(image_config_path(image))), image::ImageConfig{});
  EXPECT_EQ(names_in(dir / "images"), (std::vector<std::string>{key('a'), key('a') + ".image-config.json"}));

  // A directory where the file belongs: the rename fails, and its temporary goes.
  const stdfs::path other = dir / "images" / key('b');
  stdfs::create_directories(image_config_path(other));
  EXPECT_THROW(write_image_config(other, config), fs::OsError);
  EXPECT_EQ(names_in(dir / "images").size(), 3u);
}

TEST(ImageCacheFiles, LastUsedIsRecordedButNeverThroughALink) {
  testing::TempDir dir;
  const stdfs::path image = dir / key('a');
  stdfs::create_directories(image);
  touch_last_used(image);
  EXPECT_EQ(fs::read_file(image / ".last-used"), "");

  write(image / ".last-used", "stale");
  set_mtime(image / ".last-used", 1000);
  touch_last_used(image);
  EXPECT_EQ(fs::read_file(image / ".last-used"), "");
  EXPECT_GT(mtime(image / ".last-used"), 1000);

  // The image's own tree put a link there: what it points to is left alone.
  write(dir / "precious", "keep me");
  stdfs::remove(image / ".last-used");
  stdfs::create_symlink(dir / "precious", image / ".last-used");
  testing::LogCapture logs("debug");
  touch_last_used(image);
  EXPECT_EQ(fs::read_file(dir / "precious"), "keep me");
  touch_last_used(dir / "absent");
  EXPECT_EQ(logs.matching({"DEBUG", "daemon_sandbox::imagecache", "could not record image use", "error=",
                           "image_dir="})
                .size(),
            2u);
}

TEST(ImageCacheSurvey, SizesCountFilesOnlyAndFollowNoLink) {
  testing::TempDir dir;
  const stdfs::path tree = dir / "tree";
  write(tree / "a", "12345");
  write(tree / "sub" / "b", "123");
  write(tree / "sub" / "deeper" / "c", "1");
  stdfs::create_directories(tree / "empty");
  sparse(dir / "big", 1 << 20);
  stdfs::create_symlink(dir / "big", tree / "link-to-file");
  stdfs::create_symlink(dir.path(), tree / "link-to-dir");
  EXPECT_EQ(dir_size(tree), 9u);
  EXPECT_EQ(dir_size(dir / "absent"), 0u);
  EXPECT_EQ(dir_size(dir / "big"), 0u);
}

TEST(ImageCacheSurvey, TakesCacheKeysDatedByTheirUseMark) {
  testing::TempDir dir;
  const stdfs::path images = dir / "images";
  write(images / key('a') / "f", "aaaa");
  write(images / key('a') / ".last-used", "");
  set_mtime(images / key('a') / ".last-used", 5000);
  write(images / key('b') / "f", "bb");
  set_mtime(images / key('b'), 7000);  // no use mark: the directory's own date
  write(images / key('c') / "f", "c");
  stdfs::create_symlink(dir / "elsewhere", images / key('c') / ".last-used");
  set_mtime(images / key('c') / ".last-used", 6000, false);  // the link's own date, not its target's
  stdfs::create_directories(dir / "linked");
  write(dir / "linked" / "f", "123456");
  set_mtime(dir / "linked", 8000);
  stdfs::create_directory_symlink(dir / "linked", images / key('d'));
  // Never counted: pulls in progress, the tier's own directory, other names, files.
  write(images / ("staging-" + std::string(36, 'e')) / "f", "xxxxxxxx");
  write(images / "default-empty" / "f", "xxxxxxxx");
  write(images / (key('f') + "0") / "f", "xxxxxxxx");
  write(images / std::string(64, 'F') / "f", "xxxxxxxx");
  write(images / key('9'), "a file");
  write(images / (key('a') + ".image-config.json"), "{}");

  std::vector<CachedImage> survey = survey_image_cache(images);
  std::sort(survey.begin(), survey.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(survey, (std::vector<CachedImage>{
                        {key('a'), 4, 5000}, {key('b'), 2, 7000}, {key('c'), 1, 6000}, {key('d'), 6, 8000}}));
  EXPECT_TRUE(survey_image_cache(dir / "absent").empty());
}

// A tree deeper than the descriptor limit is measured in full: 30 GiB two thousand levels down, with 8 GiB
// beside it, is over the budget, under a soft limit of 64 descriptors as much as without one.
TEST(ImageCacheSurvey, DeepTreesAreMeasuredWithoutADescriptorPerLevel) {
  constexpr std::uint64_t gib = 1ULL << 30;
  testing::TempDir dir;
  const stdfs::path images = dir / "images";
  deep_chain(images / key('a') / "rootfs", 2000, 30 * gib);
  sparse(images / key('b') / "rootfs" / "blob", 8 * gib);
  set_mtime(images / key('a'), 100);
  set_mtime(images / key('b'), 200);
  std::vector<CachedImage> survey;
  {
    ScopedFileLimit low(64);
    survey = survey_image_cache(images);
    EXPECT_EQ(dir_size(images / key('a')), 30 * gib);
  }
  std::sort(survey.begin(), survey.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(survey, (std::vector<CachedImage>{{key('a'), 30 * gib, 100}, {key('b'), 8 * gib, 200}}));
  EXPECT_EQ(select_eviction_victims(survey, {}), std::vector<std::string>{key('a')});
  {
    // And removed the same way.
    ScopedFileLimit low(64);
    EXPECT_TRUE(fs::remove_tree(images / key('a')));
  }
  EXPECT_FALSE(stdfs::exists(images / key('a')));
}

// What cannot be read is never taken for empty: the image is marked as not measured in full (a WARN says so),
// and such an image is evicted first, even below the budget, since it could hide any amount.
TEST(ImageCacheSurvey, AnUnreadableSubtreeIsNotCountedAsEmpty) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const stdfs::path images = dir / "images";
  write(images / key('a') / "open" / "f", "123");
  sparse(images / key('a') / "shut" / "inner" / "big", 1ULL << 40);
  write(images / key('b') / "f", "12345");
  set_mtime(images / key('a'), 300);
  set_mtime(images / key('b'), 100);
  const stdfs::path results = dir / "results";
  // Root reads every directory: the survey runs as an unprivileged owner of the tree.
  constexpr uid_t nobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
  }
  ASSERT_EQ(::chmod((images / key('a') / "shut").c_str(), 0000), 0);
  int status = testing::in_child([&] {
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 2;
    testing::LogCapture logs("warn");
    std::vector<CachedImage> survey = survey_image_cache(images);
    std::sort(survey.begin(), survey.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    std::ofstream out(results);
    for (const auto& image : survey) out << image.size << " " << image.measured << "\n";
    for (const auto& victim : select_eviction_victims(survey, {})) out << "victim " << victim.substr(0, 1) << "\n";
    for (const auto& victim : select_eviction_victims(survey, {key('a')})) out << "held victim " << victim << "\n";
    out << logs.matching({"WARN", "daemon_sandbox::imagecache",
                          "a cached image could not be measured in full; it is evicted first", "unreadable=1",
                          "counted_bytes=3"})
               .size()
        << "\n";
    return 0;
  });
  ASSERT_EQ(::chmod((images / key('a') / "shut").c_str(), 0755), 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(fs::read_file(results), "3 0\n5 1\nvictim a\n1\n");
}

TEST(ImageCacheEviction, VictimsAreTheOldestUnheldUntilTheTotalFits) {
  constexpr std::uint64_t budget = image_cache_budget_bytes;
  struct Case {
    const char* what;
    std::vector<CachedImage> images;
    std::vector<std::string> in_use;
    std::vector<std::string> victims;
  };
  const Case cases[] = {
      {"exactly the budget", {{"a", budget - 10, 1}, {"b", 10, 2}}, {}, {}},
      {"one byte over: the oldest", {{"a", budget - 10, 3}, {"b", 10, 1}, {"c", 1, 2}}, {}, {"b"}},
      {"as many as needed", {{"a", budget, 9}, {"b", 5, 1}, {"c", 5, 2}, {"d", 5, 3}}, {}, {"b", "c", "d"}},
      {"ties by name, a prefix first", {{"ab", budget, 1}, {"a", 1, 1}, {"b", 1, 5}}, {}, {"a", "ab"}},
      {"held never, though oldest", {{"a", budget, 1}, {"b", 1, 2}}, {"a"}, {"b"}},
      {"held alone over budget: every other", {{"a", budget + 1, 5}, {"b", 1, 1}, {"c", 1, 9}}, {"a"}, {"b", "c"}},
      {"held matches byte for byte only", {{"a", budget, 1}, {"b", 1, 2}}, {"A", "a "}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(select_eviction_victims(c.images, c.in_use), c.victims);
  }
}

class EvictionTest : public ::testing::Test {
 protected:
  // A cached image of `size` bytes, last used at `when`, with its stored configuration beside it.
  void image(char name, std::uint64_t size, std::int64_t when) {
    sparse(images_ / key(name) / "rootfs" / "blob", size);
    write(images_ / key(name) / ".last-used", "");
    set_mtime(images_ / key(name) / ".last-used", when);
    write(images_ / (key(name) + ".image-config.json"), "{}");
  }
  ImageHoldsAccess holds() {
    return [this](const HeldKeysVisitor& visit) {
      ++reads_;
      visit(reads_ == 1 ? held_ : later_held_);
    };
  }
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (const auto& image : survey_image_cache(images_)) out.push_back(image.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  stdfs::path images_ = dir_ / "images";
  std::vector<std::string> held_;        // at the survey
  std::vector<std::string> later_held_;  // at every check before a removal
  int reads_ = 0;
};

TEST_F(EvictionTest, ExactlyTheBudgetEvictsNothing) {
  image('a', image_cache_budget_bytes / 2, 100);
  image('b', image_cache_budget_bytes / 2, 200);
  testing::LogCapture logs("debug");
  evict_cached_images(images_, holds());
  EXPECT_EQ(left(), (std::vector<std::string>{key('a'), key('b')}));
  EXPECT_TRUE(logs.lines.empty());
}

TEST_F(EvictionTest, OneByteOverEvictsTheOldestUnheldOnly) {
  image('a', image_cache_budget_bytes / 2, 100);  // oldest, held
  image('b', image_cache_budget_bytes / 2 - 1, 300);
  image('c', 1, 200);
  image('d', 1, 200);  // same date as c: name order
  held_ = later_held_ = {key('a')};
  testing::LogCapture logs("debug");
  evict_cached_images(images_, holds());
  EXPECT_EQ(left(), (std::vector<std::string>{key('a'), key('b'), key('d')}));
  EXPECT_FALSE(stdfs::exists(images_ / (key('c') + ".image-config.json")));
  EXPECT_TRUE(stdfs::exists(images_ / (key('d') + ".image-config.json")));
  EXPECT_EQ(logs.matching({"INFO", "daemon_sandbox::imagecache", "evicted a cached image to stay within budget",
                           "victim=\"" + (images_ / key('c')).string() + "\""})
                .size(),
            1u);
  // Nothing of the victim stays behind under another name.
  EXPECT_EQ(names_in(images_).size(), 6u);
}

TEST_F(EvictionTest, AnImageHeldSinceTheSurveyIsSkipped) {
  image('a', image_cache_budget_bytes, 100);
  image('b', 1, 200);
  later_held_ = {key('a')};
  testing::LogCapture logs("debug");
  evict_cached_images(images_, holds());
  // a alone was chosen, then found held: nothing else is taken in its place.
  EXPECT_EQ(left(), (std::vector<std::string>{key('a'), key('b')}));
  EXPECT_EQ(logs.matching({"DEBUG", "daemon_sandbox::imagecache",
                           "not evicting: the image became in-use during the survey", "key=\"" + key('a') + "\""})
                .size(),
            1u);
  EXPECT_EQ(reads_, 2);
}

TEST_F(EvictionTest, AVictimThatCannotBeMovedIsReportedAndTheOthersStillGo) {
  image('a', image_cache_budget_bytes, 100);
  image('b', 1, 200);
  image('c', 1, 300);
  // Another eviction took b between the survey and its removal.
  held_ = {key('a')};
  later_held_ = {key('a')};
  ImageHoldsAccess inner = holds();
  ImageHoldsAccess racing = [&, this](const HeldKeysVisitor& visit) {
    if (reads_ == 1) stdfs::remove_all(images_ / key('b'));
    inner(visit);
  };
  testing::LogCapture logs("debug");
  evict_cached_images(images_, racing);
  EXPECT_EQ(left(), (std::vector<std::string>{key('a')}));
  EXPECT_EQ(logs.matching({"WARN", "could not evict a cached image", "error=\"No such file or directory (os error 2)\"",
                           key('b')})
                .size(),
            1u);
  EXPECT_EQ(logs.matching({"INFO", "evicted a cached image", key('c')}).size(), 1u);
}

TEST(ImageCacheSweep, RemovesHalfWrittenPullsAndNothingElse) {
  testing::TempDir dir;
  const stdfs::path images = dir / "images";
  const std::string staging = "staging-" + std::string(36, '1');
  write(images / staging / "rootfs" / "etc" / "passwd", "x");
  write(dir / "outside" / "keep", "keep me");
  stdfs::create_directory_symlink(dir / "outside", images / staging / "rootfs" / "escape");
  write(images / "staging-file", "not a directory");
  write(images / key('a') / "f", "x");
  write_image_config(images / key('a'), image::ImageConfig{});
  write(images / "default-empty" / "f", "x");

  testing::LogCapture logs("info");
  sweep_staging_dirs(images);
  sweep_staging_dirs(dir / "absent");
  EXPECT_EQ(names_in(images), (std::vector<std::string>{key('a'), key('a') + ".image-config.json", "default-empty",
                                                         "staging-file"}));
  EXPECT_EQ(fs::read_file(dir / "outside" / "keep"), "keep me");
  EXPECT_EQ(logs.matching({"INFO", "reaping a half-written image pull", "path=\"" + (images / staging).string() + "\""})
                .size(),
            1u);
}

// What a kill between the steps of a publish leaves, and what the start's sweep makes of it: the temporaries of
// configurations go, an image without its configuration goes (its next open pulls it again), and a
// configuration left without its image stays for the next pull to write over.
TEST(ImageCacheSweep, AnImageWithoutItsConfigurationAndStaleTemporariesGo) {
  testing::TempDir dir;
  const stdfs::path images = dir / "images";
  write(images / key('a') / "etc" / "motd", "whole");
  write_image_config(images / key('a'), image::ImageConfig{{"A=1"}, "/srv", std::nullopt});
  write(images / key('b') / "etc" / "motd", "its configuration never came");
  write(images / (key('b') + ".image-config.json.tmp-" + std::string(36, '2')), "{");
  write(images / (key('c') + ".image-config.json.tmp-" + std::string(36, '3')), "{\"env\": [");
  write(images / (key('d') + ".image-config.json"), "{}");
  stdfs::create_directories(images / (key('e') + ".image-config.json.tmp-" + std::string(36, '4')) / "f");

  testing::LogCapture logs("info");
  sweep_staging_dirs(images);
  EXPECT_EQ(names_in(images),
            (std::vector<std::string>{key('a'), key('a') + ".image-config.json", key('d') + ".image-config.json",
                                      key('e') + ".image-config.json.tmp-" + std::string(36, '4')}));
  EXPECT_EQ(fs::read_file(images / key('a') / "etc" / "motd"), "whole");
  EXPECT_EQ(logs.matching({"WARN", "a cached image has no configuration; removing it, so that its next open pulls it "
                           "again",
                           "path=\"" + (images / key('b')).string() + "\""})
                .size(),
            1u);
  EXPECT_EQ(logs.matching({"INFO", "removing a half-written image configuration"}).size(), 2u);
}

class ObtainImageTest : public ::testing::Test {
 protected:
  ImageCache cache(std::size_t permits = 2) {
    ImageCache c(images_, async::Semaphore(permits), [this](const HeldKeysVisitor& visit) { visit(held_); });
    c.pull = [this](std::string reference, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
      ++pulls_;
      pulled_into_ = dest;
      return pull_(std::move(reference), std::move(dest));
    };
    c.free_bytes = [this](const stdfs::path& path) {
      measured_ = path;
      return free_;
    };
    c.floor_bytes = [this] { return floor_; };
    return c;
  }
  stdfs::path obtain(ImageCache c, const std::string& image) {
    return testing::run_coroutine(obtain_cached_image(std::move(c), image));
  }
  BackendError refused(ImageCache c, const std::string& image) {
    try {
      obtain(std::move(c), image);
    } catch (const BackendError& e) {
      return e;
    }
    ADD_FAILURE() << "obtained";
    return BackendError::process("none");
  }
  std::vector<std::string> staging_left() {
    std::vector<std::string> out;
    if (!stdfs::exists(images_)) return out;
    for (const auto& name : names_in(images_)) {
      if (name.starts_with("staging-")) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_;
  stdfs::path images_ = dir_ / "data" / "images";
  std::vector<std::string> held_;
  std::uint64_t free_ = 1000;
  std::uint64_t floor_ = 1000;
  int pulls_ = 0;
  stdfs::path pulled_into_;
  stdfs::path measured_;
  ImagePuller pull_ = [](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "etc" / "motd", "pulled");
    co_return image::ImageConfig{{"PATH=/bin"}, "/w", "1000"};
  };
};

TEST_F(ObtainImageTest, AColdPullIsPublishedUnderItsKey) {
  ImageCache c = cache();
  async::Semaphore limit = c.pull_limit;
  const stdfs::path dir = obtain(c, "team/app:1.2");
  EXPECT_EQ(dir, images_ / "3175beeab31a9919c7323adabb5d6a5ab3587820f1b483610be1527a68adb08e");
  EXPECT_EQ(fs::read_file(dir / "etc" / "motd"), "pulled");
  EXPECT_EQ(fs::read_file(image_config_path(dir)),
            image::image_config_text(image::ImageConfig{{"PATH=/bin"}, "/w", "1000"}));
  EXPECT_TRUE(stdfs::exists(dir / ".last-used"));
  EXPECT_TRUE(pulled_into_.filename().string().starts_with("staging-"));
  EXPECT_EQ(pulled_into_.filename().string().size(), 8u + 36u);
  EXPECT_EQ(pulled_into_.parent_path(), images_);
  EXPECT_TRUE(staging_left().empty());
  EXPECT_EQ(limit.available(), 2u);
  EXPECT_EQ(measured_, dir_.path());  // nothing of the images directory existed yet
  struct stat st {};
  ASSERT_EQ(::stat(images_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A hit takes no permit, pulls nothing, and marks the use.
  set_mtime(dir / ".last-used", 1000);
  testing::LogCapture logs("debug");
  ImageCache none = cache(0);  // a pull would wait for ever
  EXPECT_EQ(obtain(none, "team/app:1.2"), dir);
  EXPECT_EQ(pulls_, 1);
  EXPECT_GT(mtime(dir / ".last-used"), 1000);
  EXPECT_EQ(logs.matching({"DEBUG", "daemon_sandbox::oci", "using the cached image", "image=\"team/app:1.2\"",
                           "cached=\"" + dir.string() + "\""})
                .size(),
            1u);
  // Another spelling of the same image is another entry.
  EXPECT_NE(obtain(cache(), "docker.io/team/app:1.2"), dir);
  EXPECT_EQ(pulls_, 2);
}

// The survey and the eviction run on the blocking pool: with one thread running the open, a task beside it
// still runs while the survey is under way (here: while the image holds are read, which waits for that task).
TEST_F(ObtainImageTest, TheSurveyLeavesTheRuntimeFree) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::atomic<bool> ticked = false;
  std::atomic<bool> ticked_during_survey = false;
  ImageCache c = cache();
  c.holds = [&](const HeldKeysVisitor& visit) {
    for (int i = 0; i < 60000 && !ticked; ++i) std::this_thread::sleep_for(1ms);
    ticked_during_survey = ticked.load();
    visit(held_);
  };
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await async::sleep_for(1ms);
      ticked = true;
    }
  };
  auto open = [&]() -> boost::asio::awaitable<void> { co_await obtain_cached_image(c, "team/app"); };
  auto both = [&]() -> boost::asio::awaitable<void> { co_await (open() || ticker()); };
  testing::run_coroutine(both());
  EXPECT_TRUE(ticked_during_survey);
  EXPECT_EQ(pulls_, 1);
}

// A failed pull's staging tree is removed on the blocking pool, however deep: a hostile layer makes a chain
// of directories far deeper than the descriptor limit, and a runtime thread removing it would stall every task
// on it.
TEST_F(ObtainImageTest, AFailedPullsDeepStagingIsRemovedOffTheRuntime) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::atomic<bool> failed = false;
  bool ran_during_removal = false;
  pull_ = [&failed](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    deep_chain(dest, 5000);
    failed = true;
    throw image::ImageError::unpack("a later layer failed");
    co_return image::ImageConfig{};
  };
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await async::sleep_for(1ms);
      if (failed && ::access(pulled_into_.c_str(), F_OK) == 0) ran_during_removal = true;
    }
  };
  std::string error;
  auto open = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await obtain_cached_image(cache(), "team/app");
    } catch (const BackendError& e) {
      error = e.text();
    }
  };
  auto both = [&]() -> boost::asio::awaitable<void> { co_await (open() || ticker()); };
  {
    ScopedFileLimit low(64);
    testing::run_coroutine(both());
  }
  EXPECT_EQ(error, "unpack error: a later layer failed");
  EXPECT_TRUE(ran_during_removal);
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(ObtainImageTest, FreeSpaceBelowTheFloorRefusesBeforeAnythingIsMade) {
  free_ = 999;
  BackendError e = refused(cache(), "team/app");
  EXPECT_EQ(e.kind(), BackendError::Kind::DiskFloor);
  EXPECT_EQ(e.free_bytes(), 999u);
  EXPECT_EQ(e.floor_bytes(), 1000u);
  EXPECT_NE(e.message().find("up to 2 concurrent pulls"), std::string::npos) << e.message();
  EXPECT_EQ(pulls_, 0);
  EXPECT_FALSE(stdfs::exists(images_));
  free_ = 1000;  // equal passes
  EXPECT_NO_THROW(obtain(cache(), "team/app"));
}

TEST_F(ObtainImageTest, AFailedOrLatePullLeavesNoStaging) {
  pull_ = [](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "half", "written");
    throw image::ImageError::registry("registry answered 500 Internal Server Error");
    co_return image::ImageConfig{};
  };
  BackendError failed = refused(cache(), "team/app");
  EXPECT_EQ(failed.kind(), BackendError::Kind::ImagePull);
  EXPECT_EQ(failed.text(), "registry error: registry answered 500 Internal Server Error");
  EXPECT_TRUE(staging_left().empty());

  pull_ = [](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "half", "written");
    co_await async::sleep_forever();
    co_return image::ImageConfig{};
  };
  ImageCache slow = cache();
  slow.pull_deadline = 1s;
  BackendError late = refused(slow, "team/app");
  EXPECT_EQ(late.kind(), BackendError::Kind::ImagePull);
  EXPECT_EQ(late.text(), "pull exceeded 1s");
  EXPECT_TRUE(staging_left().empty());
  EXPECT_FALSE(stdfs::exists(images_ / image_cache_key("team/app")));
  EXPECT_EQ(slow.pull_limit.available(), 2u);
}

// Every cache, the daemon's included, gives a pull five minutes unless told otherwise; the cut itself is waited
// out on a short deadline set the same way, and reports the deadline it applied.
TEST_F(ObtainImageTest, APullIsCutAtItsDeadlineOfFiveMinutesUnlessToldOtherwise) {
  EXPECT_EQ(cache().pull_deadline, std::chrono::steady_clock::duration(std::chrono::minutes(5)));
  pull_ = [](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "half", "written");
    co_await async::sleep_forever();
    co_return image::ImageConfig{};
  };
  ImageCache short_deadline = cache();
  short_deadline.pull_deadline = 2s;
  BackendError late = refused(short_deadline, "team/app");
  EXPECT_EQ(late.kind(), BackendError::Kind::ImagePull);
  EXPECT_EQ(late.text(), "pull exceeded 2s");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(ObtainImageTest, PublishingLosesARaceGracefully) {
  const stdfs::path dir = images_ / image_cache_key("team/app");
  // Another open published the same image while this one pulled.
  pull_ = [dir](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "mine", "x");
    write(dir / "theirs", "x");
    co_return image::ImageConfig{{"X=1"}, std::nullopt, std::nullopt};
  };
  EXPECT_EQ(obtain(cache(), "team/app"), dir);
  EXPECT_TRUE(stdfs::exists(dir / "theirs"));
  EXPECT_FALSE(stdfs::exists(dir / "mine"));
  EXPECT_TRUE(staging_left().empty());
  EXPECT_EQ(fs::read_file(image_config_path(dir)), image::image_config_text({{"X=1"}, std::nullopt, std::nullopt}));

  // Something that is not a directory stands there: nothing to use.
  const stdfs::path blocked = images_ / image_cache_key("team/other");
  pull_ = [blocked](std::string, stdfs::path dest) -> boost::asio::awaitable<image::ImageConfig> {
    write(dest / "mine", "x");
    write(blocked, "a file");
    co_return image::ImageConfig{};
  };
  BackendError e = refused(cache(), "team/other");
  EXPECT_EQ(e.kind(), BackendError::Kind::Process);
  EXPECT_EQ(e.text(), "cannot publish the pulled image to \"" + blocked.string() + "\": Not a directory (os error 20)");
  EXPECT_TRUE(staging_left().empty());
}

// An image is cached whole or not at all: without its configuration a workspace would run with the bare default
// environment and no working directory.
TEST_F(ObtainImageTest, AConfigurationThatCannotBeStoredPublishesNothing) {
  const stdfs::path dir = images_ / image_cache_key("team/app");
  stdfs::create_directories(image_config_path(dir));
  BackendError e = refused(cache(), "team/app");
  EXPECT_EQ(e.kind(), BackendError::Kind::Process);
  EXPECT_EQ(e.text(), "cannot store the configuration of the pulled image at \"" + image_config_path(dir).string() +
                          "\": Is a directory (os error 21)");
  EXPECT_EQ(pulls_, 1);
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(staging_left().empty());
}

// A cached image whose configuration is gone (a kill between the two renames of an earlier version, a hand) is
// not taken as cached: it is pulled again and published whole, never served with a bare environment. Its old
// tree goes at once unless another workspace holds the image; then it is left out of the cache for the next
// start's sweep.
TEST_F(ObtainImageTest, AnImageWithoutItsConfigurationIsPulledAgain) {
  struct Case {
    std::string name;
    int other_holders;
  } cases[] = {{"held by this open only", 0}, {"held by another workspace too", 1}};
  const std::string image = "team/app";
  const std::string key_of_image = image_cache_key(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dir = images_ / key_of_image;
    stdfs::remove_all(images_);
    pulls_ = 0;
    write(dir / "etc" / "old", "the earlier pull");
    held_.assign(1 + static_cast<std::size_t>(c.other_holders), key_of_image);
    testing::LogCapture logs("warn");

    EXPECT_EQ(obtain(cache(), image), dir);
    EXPECT_EQ(pulls_, 1);
    EXPECT_EQ(fs::read_file(dir / "etc" / "motd"), "pulled");
    EXPECT_FALSE(stdfs::exists(dir / "etc" / "old"));
    EXPECT_EQ(fs::read_file(image_config_path(dir)),
              image::image_config_text(image::ImageConfig{{"PATH=/bin"}, "/w", "1000"}));
    EXPECT_EQ(logs.matching({"WARN", "daemon_sandbox::oci",
                             "a cached image has lost its configuration; pulling it again", "image=\"team/app\""})
                  .size(),
              1u);
    const auto left = staging_left();
    if (c.other_holders == 0) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(fs::read_file(images_ / left.front() / "etc" / "old"), "the earlier pull");
    }
    // Whole now: the next open uses it as it is.
    EXPECT_EQ(obtain(cache(), image), dir);
    EXPECT_EQ(pulls_, 1);
  }
  held_.clear();
}

TEST_F(ObtainImageTest, StagingThatCannotBeMadeIsAProcessError) {
  write(dir_ / "data", "a file where the data directory should be");
  BackendError e = refused(cache(), "team/app");
  EXPECT_EQ(e.kind(), BackendError::Kind::Process);
  EXPECT_TRUE(e.text().starts_with("creating image staging \"" + images_.string() + "/staging-")) << e.text();
  EXPECT_TRUE(e.text().ends_with("\": Not a directory (os error 20)")) << e.text();
  EXPECT_EQ(pulls_, 0);
}

TEST_F(ObtainImageTest, AColdPullEvictsFirst) {
  sparse(images_ / key('a') / "blob", image_cache_budget_bytes);
  sparse(images_ / key('b') / "blob", 1);
  set_mtime(images_ / key('a'), 100);
  set_mtime(images_ / key('b'), 200);
  held_ = {key('b')};
  obtain(cache(), "team/app");
  EXPECT_FALSE(stdfs::exists(images_ / key('a')));
  EXPECT_TRUE(stdfs::exists(images_ / key('b')));
}

}  // namespace
}  // namespace wardend::sandbox
