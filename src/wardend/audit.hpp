// The audit log: the operator's durable record of what the control plane made the daemon do. One JSON
// object per line in "audit.jsonl" in the data directory, each flushed to disk before it counts as written,
// secrets scrubbed from the detail, rotated once to "audit.jsonl.1" when the file has reached 64 MiB.
//
// Who owns what: the log is shared (by the run loop, its tasks and the exit watch); records queued to it are
// written in the order they were queued by one writer, a job on the blocking pool that holds the log while it
// drains the queue and ends once it is empty (the next record starts another). A burst of records costs the
// memory of its records, not a thread each. The daemon's stop waits for that job as for any blocking work.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/fs.hpp"
#include "base/json/value.hpp"
#include "base/uuid.hpp"

namespace wardend {

struct AuditRecord {
  std::uint64_t ts = 0;  // Unix seconds when the record was requested
  std::string action;    // "tunnel.auth", "workspace.open", "workspace.close", "workspace.exited"
  std::optional<Uuid> workspace;
  bool ok = false;
  json::Value detail;
};

// The record as its line: compact JSON with the keys ts, action, workspace, ok, detail (the detail's object
// keys in ascending byte order), then a line feed. The detail is written as given: redaction is the
// caller's (AuditLog::append does it).
std::string audit_line(const AuditRecord& record);

// Scrubs secrets from a detail in place: values under keys that name a token, key, secret, password or
// authorization, strings that look like one of our tokens or a bearer credential, and whatever lies 128
// levels deep or deeper all become "[REDACTED]".
void redact_audit_detail(json::Value& value, std::size_t depth = 0);

class AuditLog : public std::enable_shared_from_this<AuditLog> {
 public:
  // How a queued record ended: null once it is written and flushed, else why it could not be. Nothing at all
  // when its writer could not be started.
  using Written = async::OneShot<std::exception_ptr>::Receiver;

  static constexpr std::uint64_t rotate_at_bytes = 64ULL << 20;

  // Opens "audit.jsonl" in `data_dir` for appending, creating it with mode 0600 when missing; the byte count
  // starts at the file's size (0 when it cannot be read). A regular file that ends inside a record (its writer
  // was killed while appending) is cut back to its last whole line, with a WARN, so that the next record starts
  // a line of its own; a last record that lacks only its line feed is whole, and gets one. A FIFO that something
  // reads is taken as the file.
  // Never waits: throws the plain fs::OsError of the open (a directory: "Is a directory"; a symbolic link,
  // never followed: "it is a symbolic link, and the audit log is never opened through one"), Error("it is a FIFO
  // that nothing reads"), or Error("it is a socket, not a regular file or a FIFO") for a socket or a device.
  // The rotation's reopen refuses the same.
  static std::shared_ptr<AuditLog> open(const std::filesystem::path& data_dir);

  // Redacts, serialises and appends one record and flushes it to disk, rotating first when the file has
  // reached rotate_at_bytes. Blocking; the whole append holds the log's lock so lines never interleave.
  // Throws fs::OsError when the write or the flush fails; the file is then cut back to where the record began
  // (every line stays one whole record) and the byte count is left as it was.
  void append(AuditRecord record);

  // The same for several records in their order, with one flush for all (a regular file is flushed; a FIFO has
  // nothing to flush): for each, null when it is written and flushed, else its failure. A record whose write
  // fails is cut back as `append` does and the next ones go on; a failed flush cuts back every record written
  // since the last flush, and each of them has failed.
  std::vector<std::exception_ptr> append_all(std::vector<AuditRecord> records);

  // Queues one record for the log's writer and returns at once: records are written in the order they were
  // queued, whatever becomes of their callers. Never blocks.
  Written queue(AuditRecord record);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t bytes_written() const;

 private:
  struct Queued {
    AuditRecord record;
    async::OneShot<std::exception_ptr>::Sender done;
  };

  AuditLog(std::filesystem::path path, fs::UniqueFd file, std::uint64_t size);
  // The writer's job: writes what is queued, batch after batch, until the queue is empty.
  void drain();
  void rotate();
  // Cuts the file back to torn_at_, when an earlier append left a part of its line there. Throws fs::OsError.
  void cut_torn_tail();
  // At open: cuts a part-written last line of the regular file `st` describes.
  void start_on_a_whole_line(const struct stat& st);

  mutable std::mutex mutex_;
  const std::filesystem::path path_;
  std::uint64_t bytes_written_ = 0;
  fs::UniqueFd file_;
  // The current file was moved to "audit.jsonl.1" by a rotation whose reopen failed and could not be undone:
  // the next rotation only has to create the new file.
  bool stranded_ = false;
  // Where a failed append began, while the part it wrote could not be cut off yet.
  std::optional<off_t> torn_at_;

  std::mutex queue_mutex_;
  std::deque<Queued> queued_;  // under queue_mutex_
  bool draining_ = false;      // under queue_mutex_: the writer's job is on the blocking pool
};

// The record of `action`, stamped now.
AuditRecord audit_record(std::string action, std::optional<Uuid> workspace, bool ok, json::Value detail);

// Waits until a queued record has been written. Never fails: a record that could not be written is logged at
// WARN and lost, and the caller goes on. A cancelled wait leaves the record queued.
boost::asio::awaitable<void> record_written(AuditLog::Written written);

// Queues one record and waits until it has been written (see record_written).
boost::asio::awaitable<void> write_audit_record(std::shared_ptr<AuditLog> log, std::string action,
                                                std::optional<Uuid> workspace, bool ok, json::Value detail);

}  // namespace wardend
