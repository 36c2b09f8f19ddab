#include "wardend/audit.hpp"

#include "base/clock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"

namespace wardend {

namespace {

constexpr std::string_view redacted = "[REDACTED]";
// Every token this product issues starts with it (enrollment and access tokens included).
constexpr std::string_view token_prefix = "tw_";
constexpr std::string_view bearer_prefix = "Bearer ";
constexpr std::size_t max_depth = 128;
constexpr std::array<std::string_view, 5> secret_key_words = {"token", "key", "secret", "password", "authorization"};

// Created owner-only: the detail is scrubbed, but what the control plane asked for is still nobody else's business.
// Never through a symbolic link: one would put the daemon's record wherever it points (a dangling one would
// create its target, outside the data directory).
constexpr int open_flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
constexpr mode_t open_mode = 0600;

std::string not_writable(mode_t mode) {
  return fmt::format("it is {}, not a regular file or a FIFO", fs::describe_file_type(mode));
}

// Never waits: a FIFO that nothing reads would hang a blocking open until a reader came, with no word of why.
// A FIFO that something reads (a log shipper) is written to as the file would be; a directory, a device or a
// socket standing there is not the daemon's to write to.
fs::UniqueFd open_log_file(const std::filesystem::path& path) {
  fs::UniqueFd file;
  try {
    file = fs::refusing_links("the audit log", [&] { return fs::open_file(path, open_flags | O_NONBLOCK, open_mode); });
  } catch (const fs::OsError& e) {
    // The open's own words for these ("No such device or address") name the wrong cause.
    struct stat st {};
    if (e.errnum() == ENXIO && ::stat(path.c_str(), &st) == 0) {
      if (S_ISFIFO(st.st_mode)) throw Error("it is a FIFO that nothing reads");
      throw Error(not_writable(st.st_mode));
    }
    throw;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw fs::OsError(errno);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw Error(not_writable(st.st_mode));
  // Appends wait for a FIFO's reader as they would for a slow disk (the stop does not wait for them).
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw fs::OsError(errno);
  return file;
}

// A descriptor of its own on the file the log has open (the log's own is write-only); none when it cannot be
// opened, or when something else stands at the path by now: only the file the log has open is ever read.
fs::UniqueFd reader_of(const std::filesystem::path& path, const struct stat& log_file) {
  fs::UniqueFd reader;
  try {
    reader = fs::open_file(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  } catch (const fs::OsError&) {
    return {};
  }
  struct stat st {};
  if (::fstat(reader.get(), &st) != 0 || st.st_dev != log_file.st_dev || st.st_ino != log_file.st_ino) return {};
  return reader;
}

// Fills `into` from `at` on; false when the file gives less.
bool read_at(int fd, std::span<char> into, off_t at) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the file's last whole line ends: just past its last line feed, 0 when it has none. Read backwards from
// `size`; none when it cannot be read.
std::optional<off_t> end_of_last_line(int reader, off_t size) {
  std::array<char, 65536> chunk{};
  off_t end = size;
  while (end > 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(chunk.size())));
    const off_t from = end - static_cast<off_t>(want);
    if (!read_at(reader, std::span(chunk.data(), want), from)) return std::nullopt;
    for (std::size_t i = want; i > 0; --i) {
      if (chunk[i - 1] == '\n') return from + static_cast<off_t>(i);
    }
    end = from;
  }
  return 0;
}

// Whether the bytes from `from` to `to` are one whole record, as `audit_line` writes it but for its line feed:
// an object with the record's members in their order. No part of a record cut short is one (its closing brace
// comes last).
bool is_whole_record(int reader, off_t from, off_t to) {
  std::string text(static_cast<std::size_t>(to - from), '\0');
  if (!read_at(reader, std::span(text.data(), text.size()), from)) return false;
  static constexpr std::array<std::string_view, 5> keys = {"ts", "action", "workspace", "ok", "detail"};
  try {
    const json::Value value = json::parse(text);
    if (value.kind() != json::Kind::object || value.as_object().size() != keys.size()) return false;
    return std::equal(keys.begin(), keys.end(), value.as_object().begin(),
                      [](std::string_view key, const json::Member& member) { return member.key == key; });
  } catch (const std::exception&) {
    return false;
  }
}

bool names_a_secret(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto word : secret_key_words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void redact_audit_detail(json::Value& value, std::size_t depth) {
  if (depth >= max_depth) {
    value = json::Value(redacted);
    return;
  }
  switch (value.kind()) {
    case json::Kind::string: {
      const std::string& text = value.as_string();
      if (text.starts_with(token_prefix) || text.starts_with(bearer_prefix)) value = json::Value(redacted);
      break;
    }
    case json::Kind::array:
      for (auto& element : value.as_array()) redact_audit_detail(element, depth + 1);
      break;
    case json::Kind::object:
      for (auto& member : value.as_object()) {
        if (names_a_secret(member.key)) {
          member.value = json::Value(redacted);
        } else {
          redact_audit_detail(member.value, depth + 1);
        }
      }
      break;
    default:
      break;
  }
}

std::string audit_line(const AuditRecord& record) {
  std::string out;
  json::ObjectWriter object(out);
  object.member("ts", record.ts);
  object.member("action", record.action);
  if (record.workspace) {
    object.member("workspace", *record.workspace);
  } else {
    object.key("workspace") += "null";
  }
  object.member("ok", record.ok);
  json::write_value(object.key("detail"), record.detail, /*sort_keys=*/true);
  object.end();
  out += '\n';
  return out;
}

AuditLog::AuditLog(std::filesystem::path path, fs::UniqueFd file, std::uint64_t size)
    : path_(std::move(path)), bytes_written_(size), file_(std::move(file)) {}

std::shared_ptr<AuditLog> AuditLog::open(const std::filesystem::path& data_dir) {
  auto path = data_dir / "audit.jsonl";
  fs::UniqueFd file = open_log_file(path);
  struct stat st{};
  const bool known = ::fstat(file.get(), &st) == 0;
  std::uint64_t size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto log = std::shared_ptr<AuditLog>(new AuditLog(std::move(path), std::move(file), size));
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) log->start_on_a_whole_line(st);
  return log;
}

void AuditLog::start_on_a_whole_line(const struct stat& st) {
  const fs::UniqueFd reader = reader_of(path_, st);
  const std::optional<off_t> whole = reader ? end_of_last_line(reader.get(), st.st_size) : std::nullopt;
  if (!whole) {
    log::warn("wardend::audit", "could not read the end of the audit log to check that it ends a line",
              {{"path", path_}});
    return;
  }
  if (*whole == st.st_size) return;
  // A run stopped between a record and its line feed left the record whole: it was written, so it stays, and
  // only its line is ended.
  if (is_whole_record(reader.get(), *whole, st.st_size)) {
    try {
      fs::write_all(file_.get(), std::as_bytes(std::span("\n", 1)));
      fs::sync_fd(file_.get());
      bytes_written_ = static_cast<std::uint64_t>(st.st_size) + 1;
      log::info("wardend::audit", "the audit log's last record lacked its line feed; ended its line",
                {{"path", path_}});
      return;
    } catch (const fs::OsError&) {
      // Cut as a torn record is below: a record appended to it would share its line, and both would be lost.
    }
  }
  // A run that stopped in the middle of a record (a kill, a crash, a power cut) left part of it: a record
  // appended to that part would share its line, and neither would parse. The part was never a record anyone was
  // told was written, so it goes, as a torn tail goes within a run.
  log::warn("wardend::audit",
            "the audit log ended inside a record, left by a run that stopped while writing it; cutting that part off",
            {{"path", path_}, {"bytes", static_cast<std::uint64_t>(st.st_size - *whole)}});
  bytes_written_ = static_cast<std::uint64_t>(*whole);
  torn_at_ = *whole;
  try {
    cut_torn_tail();
  } catch (const fs::OsError&) {
    // Kept in torn_at_: the first append cuts it first, or fails.
  }
}

std::uint64_t AuditLog::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

void AuditLog::rotate() {
  auto rotated = path_;
  rotated += ".1";
  if (!stranded_ && ::rename(path_.c_str(), rotated.c_str()) != 0) {
    log::warn("wardend::audit", "could not rotate the audit log; continuing to append",
              {{"error", fs::describe_os_error(errno)}});
    return;
  }
  fs::UniqueFd fresh;
  try {
    fresh = open_log_file(path_);
  } catch (const Error& e) {
    // Put the current file back under its own name, so that the next record retries the whole rotation.
    // Left as "audit.jsonl.1", it would take every later line and no rotation could ever move it again.
    if (!stranded_ && ::rename(rotated.c_str(), path_.c_str()) != 0) stranded_ = true;
    log::warn("wardend::audit", "could not rotate the audit log; continuing to append", {{"error", e}});
    return;
  }
  file_ = std::move(fresh);
  bytes_written_ = 0;
  stranded_ = false;
}

void AuditLog::cut_torn_tail() {
  if (!torn_at_) return;
  while (::ftruncate(file_.get(), *torn_at_) != 0) {
    if (errno != EINTR) throw fs::OsError(errno);
  }
  torn_at_.reset();
}

void AuditLog::append(AuditRecord record) {
  std::vector<AuditRecord> one;
  one.push_back(std::move(record));
  auto failures = append_all(std::move(one));
  if (failures.front()) std::rethrow_exception(failures.front());
}

std::vector<std::exception_ptr> AuditLog::append_all(std::vector<AuditRecord> records) {
  std::lock_guard lock(mutex_);
  std::vector<std::exception_ptr> failures(records.size());
  // The records written since the last flush: which they are, where the first one began, what it went to and
  // how many bytes they took.
  std::vector<std::size_t> unflushed;
  off_t unflushed_from = 0;
  bool regular = false;
  std::uint64_t unflushed_bytes = 0;
  auto flush = [&] {
    if (unflushed.empty()) return;
    try {
      // Only a regular file is flushed: a FIFO refuses it (EINVAL) though its reader already has every byte.
      if (regular) fs::sync_fd(file_.get());
      bytes_written_ += unflushed_bytes;
    } catch (const fs::OsError&) {
      const auto failure = std::current_exception();
      // Records whose callers are told they were not kept go from the file too.
      torn_at_ = unflushed_from;
      try {
        cut_torn_tail();
      } catch (const fs::OsError&) {
        // Kept in torn_at_: the next append cuts it first, or fails.
      }
      for (std::size_t i : unflushed) failures[i] = failure;
    }
    unflushed.clear();
    unflushed_bytes = 0;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      redact_audit_detail(records[i].detail, 0);
      std::string line = audit_line(records[i]);
      // A tail that an earlier failure could not cut is cut before anything is added after it: a record appended
      // to a torn one would be lost with it.
      cut_torn_tail();
      // The test comes before the write: the line that crosses the threshold still goes to the old file, whose
      // records are flushed before it is moved away.
      if (bytes_written_ + unflushed_bytes >= rotate_at_bytes) {
        flush();
        rotate();
      }
      struct stat st {};
      if (::fstat(file_.get(), &st) != 0) throw fs::OsError(errno);
      try {
        fs::write_all(file_.get(), std::as_bytes(std::span(line.data(), line.size())));
      } catch (const fs::OsError&) {
        // A full disk takes part of a line: the file goes back to where this record began, so that every line
        // stays one whole record. (Only a regular file can be cut; a FIFO keeps what it was given.)
        if (S_ISREG(st.st_mode)) {
          torn_at_ = st.st_size;
          try {
            cut_torn_tail();
          } catch (const fs::OsError&) {
            // Kept in torn_at_: the next append cuts it first, or fails.
          }
        }
        throw;
      }
      if (unflushed.empty()) {
        unflushed_from = st.st_size;
        regular = S_ISREG(st.st_mode);
      }
      unflushed.push_back(i);
      unflushed_bytes += line.size();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  }
  flush();
  return failures;
}

AuditLog::Written AuditLog::queue(AuditRecord record) {
  auto [done, written] = async::OneShot<std::exception_ptr>::open();
  bool start = false;
  {
    std::lock_guard lock(queue_mutex_);
    queued_.push_back(Queued{std::move(record), std::move(done)});
    start = !std::exchange(draining_, true);
  }
  if (start) {
    try {
      async::BlockingPool::shared().submit([self = shared_from_this()] { self->drain(); });
    } catch (const std::exception&) {
      // No thread for the writer: what is queued goes, each waiter hears that it was not written, and the next
      // record tries again.
      std::deque<Queued> dropped;
      std::lock_guard lock(queue_mutex_);
      dropped.swap(queued_);
      draining_ = false;
    }
  }
  return std::move(written);
}

void AuditLog::drain() {
  for (;;) {
    std::deque<Queued> batch;
    {
      std::lock_guard lock(queue_mutex_);
      if (queued_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queued_);
    }
    std::vector<std::exception_ptr> failures;
    try {
      std::vector<AuditRecord> records;
      records.reserve(batch.size());
      for (auto& queued : batch) records.push_back(std::move(queued.record));
      failures = append_all(std::move(records));
    } catch (...) {
      failures.assign(batch.size(), std::current_exception());
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.send(failures[i]);
  }
}

AuditRecord audit_record(std::string action, std::optional<Uuid> workspace, bool ok, json::Value detail) {
  return AuditRecord{static_cast<std::uint64_t>(clock::unix_seconds_now()), std::move(action), workspace, ok,
                     std::move(detail)};
}

boost::asio::awaitable<void> record_written(AuditLog::Written written) {
  std::optional<std::exception_ptr> outcome = co_await written.recv();
  if (!outcome) {
    log::warn("wardend::run", "the audit write task did not run");
    co_return;
  }
  if (!*outcome) co_return;
  std::string failure;
  try {
    std::rethrow_exception(*outcome);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  log::warn("wardend::run", "failed to write an audit record", {{"error", failure}});
}

boost::asio::awaitable<void> write_audit_record(std::shared_ptr<AuditLog> log, std::string action,
                                                std::optional<Uuid> workspace, bool ok, json::Value detail) {
  auto written = log->queue(audit_record(std::move(action), workspace, ok, std::move(detail)));
  co_await record_written(std::move(written));
}

}  // namespace wardend
