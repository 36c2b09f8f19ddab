#include "wardend/audit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

namespace wardend {
namespace {

using testing::TempDir;

const Uuid workspace = Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uintmax_t size_of(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

// A log of `size` bytes that ends a line, as every log a run stopped cleanly leaves does.
void presize(const std::filesystem::path& path, off_t size) {
  std::ofstream(path, std::ios::app).close();
  ASSERT_EQ(::truncate(path.c_str(), size - 1), 0);
  std::ofstream(path, std::ios::app | std::ios::binary) << '\n';
  ASSERT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
}

AuditRecord record(std::uint64_t ts, std::string action, std::optional<Uuid> id, bool ok, json::Value detail) {
  return AuditRecord{ts, std::move(action), id, ok, std::move(detail)};
}

TEST(AuditLog, LinesHaveTheExactShape) {
  struct Case {
    AuditRecord record;
    std::string line;
  } cases[] = {
      {record(1700000000, "tunnel.auth", std::nullopt, true, json::Object{{"org", "org_1"}}),
       R"({"ts":1700000000,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{"org":"org_1"}})"},
      {record(5, "workspace.open", workspace, false, json::Object{{"image", nullptr}}),
       R"({"ts":5,"action":"workspace.open","workspace":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","ok":false,"detail":{"image":null}})"},
      {record(6, "workspace.close", workspace, true, json::Object{}),
       R"({"ts":6,"action":"workspace.close","workspace":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","ok":true,"detail":{}})"},
      {record(7, "workspace.exited", workspace, false, json::Object{{"reason", "container exited underneath the daemon"}}),
       R"({"ts":7,"action":"workspace.exited","workspace":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","ok":false,"detail":{"reason":"container exited underneath the daemon"}})"},
      // Keys inside the detail come out in ascending byte order, nested ones too.
      {record(8, "x", std::nullopt, true, json::Object{{"b", 1}, {"a", json::Object{{"z", 1}, {"Z", 2}}}, {"B", json::Array{3}}}),
       R"({"ts":8,"action":"x","workspace":null,"ok":true,"detail":{"B":[3],"a":{"Z":2,"z":1},"b":1}})"},
  };
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(audit_line(c.record), c.line + "\n");
    log->append(c.record);
    expected += c.line + "\n";
  }
  EXPECT_EQ(read_file(dir / "audit.jsonl"), expected);
  EXPECT_EQ(log->bytes_written(), expected.size());
}

TEST(AuditLog, CreatedOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto log = AuditLog::open(dir.path());
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AuditLog, AnExistingFileIsAppendedToAndCounted) {
  TempDir dir;
  presize(dir / "audit.jsonl", 10 << 20);
  auto log = AuditLog::open(dir.path());
  EXPECT_EQ(log->bytes_written(), 10u << 20);
  log->append(record(1, "workspace.close", workspace, true, json::Object{}));
  auto line = audit_line(record(1, "workspace.close", workspace, true, json::Object{}));
  EXPECT_EQ(size_of(dir / "audit.jsonl"), (10u << 20) + line.size());
  EXPECT_EQ(log->bytes_written(), (10u << 20) + line.size());
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.jsonl.1"));
}

// A run killed while it appended a record leaves part of it at the file's end. The next run starts on a whole
// line: the part goes, with a WARN, and the new record is a line of its own, whole and parsable.
TEST(AuditLog, AFileThatEndsInsideARecordIsCutToItsLastWholeLine) {
  const auto before = audit_line(record(1, "workspace.open", workspace, true, json::Object{{"image", "app"}}));
  const auto big =
      audit_line(record(2, "workspace.open", workspace, true, json::Object{{"x", std::string(4 << 20, 'y')}}));
  const auto next = record(3, "tunnel.auth", std::nullopt, true, json::Object{{"org", "o"}});
  struct Case {
    std::string name;
    std::string kept;  // whole lines
    std::string torn;  // what follows them
  } cases[] = {
      {"a few bytes cut off the last record", before + before, before.substr(0, before.size() - 3)},
      {"a large record cut early", before, big.substr(0, 100)},
      {"a large record cut late, past several reads' worth", before, big.substr(0, big.size() - 2)},
      {"only part of the first record", "", before.substr(0, 20)},
      {"whole lines only", before + before, ""},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir / "audit.jsonl", std::ios::binary) << c.kept << c.torn;
    testing::LogCapture captured;
    auto log = AuditLog::open(dir.path());
    EXPECT_EQ(log->bytes_written(), c.kept.size());
    EXPECT_EQ(captured.matching({"WARN", "wardend::audit", "the audit log ended inside a record",
                                 "bytes=" + std::to_string(c.torn.size())})
                  .size(),
              c.torn.empty() ? 0u : 1u);
    log->append(next);

    const std::string text = read_file(dir / "audit.jsonl");
    EXPECT_EQ(text, c.kept + audit_line(next));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_NO_THROW(json::parse(line)) << line.substr(0, 200);
    EXPECT_EQ(log->bytes_written(), text.size());
  }
}

// A run stopped between a record and its line feed left that record whole: it stays, its line is ended, and the
// next record starts a line of its own. What does not parse as a record is cut as any torn tail is.
TEST(AuditLog, ALastRecordLackingOnlyItsLineFeedIsKept) {
  const auto first = audit_line(record(1, "workspace.open", workspace, true, json::Object{{"image", "app"}}));
  const auto last = audit_line(record(2, "workspace.close", workspace, false, json::Object{}));
  const auto unended = last.substr(0, last.size() - 1);
  const auto next = record(3, "tunnel.auth", std::nullopt, true, json::Object{{"org", "o"}});
  struct Case {
    std::string name;
    std::string text;  // what the stopped run left
    std::string kept;  // what the next run starts from
  } cases[] = {
      {"after whole lines", first + unended, first + last},
      {"as the only record", unended, last},
      {"cut just before its closing brace", first + unended.substr(0, unended.size() - 1), first},
      {"an object that is no record", first + R"({"ts":2,"action":"workspace.close"})", first},
      {"a record followed by part of another", first + unended + first.substr(0, 10), first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir / "audit.jsonl", std::ios::binary) << c.text;
    auto log = AuditLog::open(dir.path());
    EXPECT_EQ(log->bytes_written(), c.kept.size());
    log->append(next);
    EXPECT_EQ(read_file(dir / "audit.jsonl"), c.kept + audit_line(next));
  }
}

// A symbolic link standing at the log's name is refused, never followed: the daemon's records would go wherever
// it points, and a dangling one would create its target outside the data directory.
TEST(AuditLog, ASymbolicLinkIsRefusedAndNothingIsWrittenThroughIt) {
  struct Case {
    std::string name;
    bool target_exists;
  } cases[] = {{"to a file elsewhere", true}, {"dangling", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data = dir / "data", target = dir / "elsewhere";
    std::filesystem::create_directory(data);
    if (c.target_exists) std::ofstream(target) << "theirs\n";
    std::filesystem::create_symlink(target, data / "audit.jsonl");
    try {
      AuditLog::open(data);
      ADD_FAILURE() << "opened";
    } catch (const fs::OsError& e) {
      EXPECT_EQ(e.errnum(), ELOOP);
      EXPECT_EQ(std::string(e.what()), "it is a symbolic link, and the audit log is never opened through one");
    }
    EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "theirs\n");
    }
  }
}

// A FIFO that a log shipper reads is written to as the file would be: every record reaches the reader, and none
// is reported lost for want of a flush that a FIFO cannot take.
TEST(AuditLog, AFifoWithAReaderGetsEveryRecordAndNoneIsReportedLost) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "audit.jsonl").c_str(), 0600), 0);
  const int reader = ::open((dir / "audit.jsonl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto log = AuditLog::open(dir.path());
  testing::LogCapture captured;
  testing::run_coroutine(write_audit_record(log, "tunnel.auth", std::nullopt, true, json::Object{{"org", "o"}}));
  testing::run_coroutine(write_audit_record(log, "workspace.close", workspace, true, json::Object{}));
  std::string got(4096, '\0');
  const auto n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
  EXPECT_EQ(log->bytes_written(), got.size());
  EXPECT_FALSE(captured.saw("failed to write an audit record"));
}

TEST(AuditLog, OpenFailsWithThePlainOsError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "audit.jsonl");  // a directory cannot be opened for writing
  try {
    AuditLog::open(dir.path());
    FAIL() << "opened";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), EISDIR);
    EXPECT_EQ(std::string(e.what()), fs::describe_os_error(EISDIR));
  }
}

TEST(AuditLog, RotatesOnceTheFileHasReached64MiB) {
  const auto line = audit_line(record(2, "workspace.close", workspace, true, json::Object{}));
  struct Case {
    off_t size;
    bool rotates;
  } cases[] = {{(64 << 20) - 1, false}, {64 << 20, true}, {(64 << 20) + 100, true}};
  for (const auto& c : cases) {
    TempDir dir;
    presize(dir / "audit.jsonl", c.size);
    std::ofstream(dir / "audit.jsonl.1") << "an older generation\n";
    auto log = AuditLog::open(dir.path());
    log->append(record(2, "workspace.close", workspace, true, json::Object{}));
    if (c.rotates) {
      EXPECT_EQ(read_file(dir / "audit.jsonl"), line) << c.size;
      EXPECT_EQ(size_of(dir / "audit.jsonl.1"), static_cast<std::uintmax_t>(c.size));
      EXPECT_EQ(log->bytes_written(), line.size());
      struct stat st{};
      ASSERT_EQ(::stat((dir / "audit.jsonl").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u);
    } else {
      // The line that crosses the threshold still goes to the old file; the next one starts a new file.
      EXPECT_EQ(size_of(dir / "audit.jsonl"), c.size + line.size()) << c.size;
      EXPECT_EQ(read_file(dir / "audit.jsonl.1"), "an older generation\n");
      log->append(record(2, "workspace.close", workspace, true, json::Object{}));
      EXPECT_EQ(read_file(dir / "audit.jsonl"), line);
      EXPECT_EQ(size_of(dir / "audit.jsonl.1"), c.size + line.size());
    }
  }
}

// Makes every new descriptor fail with EMFILE while it lives; renames still work.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// g++ names an ASan build with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define WARDEND_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WARDEND_TEST_ASAN 1
#endif
#endif

TEST(AuditLog, AFailedReopenPutsTheLogBackAndTheNextRecordRotates) {
#if defined(WARDEND_TEST_ASAN)
  // The sanitizer runtime opens files of its own (its vptr checks read /proc/self/maps), so a process that
  // may open no new descriptor reports false errors there.
  GTEST_SKIP() << "needs a process that can run out of descriptors; not under sanitizers";
#endif
  TempDir dir;
  presize(dir / "audit.jsonl", 64 << 20);
  auto log = AuditLog::open(dir.path());
  const auto line = audit_line(record(3, "workspace.close", workspace, true, json::Object{}));
  {
    testing::LogCapture captured;
    NoNewDescriptors no_fds;
    log->append(record(3, "workspace.close", workspace, true, json::Object{}));
    EXPECT_TRUE(captured.saw("could not rotate the audit log; continuing to append"));
    EXPECT_TRUE(captured.saw("wardend::audit"));
  }
  // Not stranded in "audit.jsonl.1": the log is still "audit.jsonl", with the record appended.
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.jsonl.1"));
  EXPECT_EQ(size_of(dir / "audit.jsonl"), (64u << 20) + line.size());

  log->append(record(3, "workspace.close", workspace, true, json::Object{}));
  EXPECT_EQ(size_of(dir / "audit.jsonl.1"), (64u << 20) + line.size());
  EXPECT_EQ(read_file(dir / "audit.jsonl"), line);
}

TEST(AuditLog, Redaction) {
  struct Case {
    const char* what;
    json::Value detail;
    std::string expected;
  } cases[] = {
      {"secret-looking keys, any case, any value type",
       json::Object{{"Authorization", "x"}, {"nested", json::Object{{"apiKey", 5}, {"monkey", "banana"}, {"plain", "ok"}}}},
       R"({"Authorization":"[REDACTED]","nested":{"apiKey":"[REDACTED]","monkey":"[REDACTED]","plain":"ok"}})"},
      {"key words inside longer keys",
       json::Object{{"refresh_TOKEN", json::Array{1}}, {"Client-Secret", json::Object{}}, {"PASSWORDS", true}, {"kee", "v"}},
       R"({"Client-Secret":"[REDACTED]","PASSWORDS":"[REDACTED]","kee":"v","refresh_TOKEN":"[REDACTED]"})"},
      {"bearer needs the space", json::Array{"Bearer abc", "Bearer ", "Bearerabc", "bearer abc", "Bearer"},
       R"(["[REDACTED]","[REDACTED]","Bearerabc","bearer abc","Bearer"])"},
      {"our token prefix", json::Array{"tw_enroll_x", "tw_", "xtw_", "TW_x"}, R"(["[REDACTED]","[REDACTED]","xtw_","TW_x"])"},
      {"scalars other than strings stay", json::Array{1, -2, 1.5, false, nullptr}, R"([1,-2,1.5,false,null])"},
      {"a plain string at the top", json::Value("tw_at_secret"), R"("[REDACTED]")"},
  };
  for (auto& c : cases) {
    redact_audit_detail(c.detail);
    EXPECT_EQ(json::to_text(c.detail, true), c.expected) << c.what;
  }
}

TEST(AuditLog, RedactionCutsDeepNestingAtLevel128) {
  json::Value deep("leaf");
  for (int i = 0; i < 200; ++i) deep = json::Value(json::Array{std::move(deep)});
  redact_audit_detail(deep);
  std::string expected = std::string(128, '[') + "\"[REDACTED]\"" + std::string(128, ']');
  EXPECT_EQ(json::to_text(deep), expected);

  json::Value shallow("leaf");
  for (int i = 0; i < 127; ++i) shallow = json::Value(json::Array{std::move(shallow)});
  json::Value copy = shallow;
  redact_audit_detail(shallow);
  EXPECT_EQ(shallow, copy);
}

TEST(AuditLog, AppendRedactsTheDetail) {
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  log->append(record(9, "tunnel.auth", std::nullopt, true, json::Object{{"org", "o"}, {"token", "tw_x"}}));
  EXPECT_EQ(read_file(dir / "audit.jsonl"),
            R"({"ts":9,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{"org":"o","token":"[REDACTED]"}})"
            "\n");
}

TEST(AuditLog, WriteAuditRecordRunsOnTheBlockingPool) {
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  testing::run_coroutine(write_audit_record(log, "workspace.open", workspace, true, json::Object{{"image", nullptr}}));
  std::string text = read_file(dir / "audit.jsonl");
  auto ts = std::stoull(text.substr(6, text.find(',') - 6));
  EXPECT_GE(ts, static_cast<std::uint64_t>(before.count()));
  EXPECT_EQ(text.substr(text.find(',')),
            R"(,"action":"workspace.open","workspace":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","ok":true,"detail":{"image":null}})"
            "\n");
}

namespace {

// Queues `count` records, "workspace.close" with ts 0, 1, ..., before it waits for any of them.
boost::asio::awaitable<void> queue_then_wait(std::shared_ptr<AuditLog> log, std::uint64_t count) {
  std::vector<AuditLog::Written> written;
  for (std::uint64_t ts = 0; ts < count; ++ts) {
    written.push_back(log->queue(record(ts, "workspace.close", workspace, true, json::Object{})));
  }
  for (auto& one : written) co_await record_written(std::move(one));
}

}  // namespace

// Records queued faster than they are written go out in the order they were queued, each whole on its line.
TEST(AuditLog, QueuedRecordsAreWrittenInTheirOrder) {
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  testing::run_coroutine(queue_then_wait(log, 2000));
  std::istringstream lines(read_file(dir / "audit.jsonl"));
  std::uint64_t ts = 0;
  for (std::string line; std::getline(lines, line); ++ts) {
    ASSERT_EQ(line + "\n", audit_line(record(ts, "workspace.close", workspace, true, json::Object{})));
  }
  EXPECT_EQ(ts, 2000u);
  EXPECT_EQ(log->bytes_written(), size_of(dir / "audit.jsonl"));
}

// Files this process writes may not grow past `bytes` while it lives; a write that would is cut short or fails
// with EFBIG (os error 27) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A file-size limit makes every write fail with EFBIG: the record is lost, logged, and the caller goes on.
TEST(AuditLog, AFailedWriteIsLoggedAndTheCallerGoesOn) {
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  testing::LogCapture captured;
  {
    FileSizeLimit nothing(0);
    testing::run_coroutine(write_audit_record(log, "workspace.close", workspace, false, json::Object{}));
  }
  EXPECT_TRUE(captured.saw("failed to write an audit record"));
  EXPECT_TRUE(captured.saw("(os error 27)"));
  EXPECT_EQ(log->bytes_written(), 0u);
}

// A disk that fills up in the middle of a record: the part that was written goes again, so that the next
// record starts a line of its own and every line of the file is one whole record.
TEST(AuditLog, ARecordCutShortByAFullDiskLeavesNoPartOfItself) {
  TempDir dir;
  auto log = AuditLog::open(dir.path());
  const auto first = record(1, "tunnel.auth", std::nullopt, true, json::Object{{"org", "o"}});
  const auto last = record(3, "workspace.open", workspace, true, json::Object{{"image", nullptr}});
  log->append(first);
  const auto kept = size_of(dir / "audit.jsonl");
  {
    FileSizeLimit room_for_a_part(kept + 10);
    EXPECT_THROW(log->append(record(2, "workspace.close", workspace, true, json::Object{})), fs::OsError);
  }
  EXPECT_EQ(size_of(dir / "audit.jsonl"), kept);
  EXPECT_EQ(log->bytes_written(), kept);
  log->append(last);

  std::istringstream lines(read_file(dir / "audit.jsonl"));
  std::vector<std::string> parsed;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_NO_THROW(json::parse(line));
    parsed.push_back(line + "\n");
  }
  EXPECT_EQ(parsed, (std::vector<std::string>{audit_line(first), audit_line(last)}));
}

}  // namespace
}  // namespace wardend
