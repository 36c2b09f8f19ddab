#include "wardend/state.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "enroll/flow.hpp"
#include "wardend/lock.hpp"

namespace wardend {

namespace {

using enroll::DaemonIdentity;
using enroll::KeyError;
using enroll::Seed;

constexpr json::Field kStateFields[] = {{"daemon_id"}, {"org_id"}};
constexpr json::Shape kStateShape{"struct EnrolledState", kStateFields};

// Runs a file-system step of the key's load or save; its operating-system error becomes KeyError io.
template <class F>
decltype(auto) key_io(F&& body) {
  try {
    return body();
  } catch (const KeyError&) {
    throw;
  } catch (const fs::OsError& e) {
    throw KeyError::io(e);
  } catch (const Error&) {
    int errnum = fs::os_errnum(std::current_exception());
    if (errnum == 0) throw;
    throw KeyError::io(errnum);
  }
}

void fill_random(Seed& seed) {
  std::size_t filled = 0;
  while (filled < seed.bytes.size()) {
    ssize_t n = ::getrandom(seed.bytes.data() + filled, seed.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw KeyError::io(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
}

// "identity.key.{pid}.tmp": the name a creation writes the seed under before its rename.
bool is_identity_temporary(std::string_view name) {
  constexpr std::string_view head = "identity.key.";
  constexpr std::string_view tail = ".tmp";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  const auto pid = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A creation killed before its rename leaves its temporary behind, a private key seed under the name of a
// process that is gone, which no later creation would ever reuse. The caller holds the data-directory lock, so
// no other process is writing one now. Only regular files go: a creation never makes anything else.
void remove_identity_temporaries(const std::filesystem::path& data_dir) {
  fs::UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> names;
  try {
    names = fs::entry_names(dir.get());
  } catch (const fs::OsError&) {
    return;
  }
  for (const auto& name : names) {
    struct stat st {};
    if (!is_identity_temporary(name) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto path = data_dir / name;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      log::info("wardend", "removed the temporary of an identity creation that was interrupted", {{"path", path}});
    } else if (errno != ENOENT) {
      log::warn("wardend", "could not remove the temporary of an identity creation that was interrupted",
                {{"path", path}, {"error", fs::describe_os_error(errno)}});
    }
  }
}

DaemonIdentity create_identity(const std::filesystem::path& key_path) {
  Seed seed;
  with_context("failed to generate a new daemon identity", [&] { fill_random(seed); });
  auto identity = DaemonIdentity::from_seed(seed.bytes);

  with_context(fmt::format("failed to save the daemon identity to {}", key_path.native()), [&] {
    key_io([&] {
      if (auto dir = key_path.parent_path(); !dir.empty()) fs::make_directories(dir);
      fs::AtomicWriteOptions options;
      options.temp = key_path.native() + fmt::format(".{}.tmp", ::getpid());
      options.mode = 0600;
      options.exact_mode = true;
      options.overwrite = fs::Overwrite::never;
      fs::write_file_atomic(key_path, std::as_bytes(std::span(seed.bytes)), options);
    });
  });
  return identity;
}

}  // namespace

DaemonIdentity load_identity_key(const std::filesystem::path& key_path) {
  // Non-blocking so that a FIFO planted at the key path reads as empty instead of hanging the daemon.
  auto fd = key_io([&] {
    return fs::refusing_links("the identity key",
                              [&] { return fs::open_file(key_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); });
  });

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw KeyError::io(errno);
  // Before its mode: a directory's usual 0755 would read as a key whose permissions are too open.
  if (!S_ISREG(st.st_mode)) {
    throw KeyError::io(fs::OsError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                   fmt::format("it is {}, not a regular file", fs::describe_file_type(st.st_mode))));
  }
  const auto mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  if ((st.st_mode & 0177) != 0) throw KeyError::permissions(mode);

  // The first 32 bytes go into the seed; anything beyond is only counted, for the error text.
  Seed seed;
  Seed overflow;
  std::size_t total = 0;
  for (;;) {
    auto* dst = total < seed.bytes.size() ? seed.bytes.data() + total : overflow.bytes.data();
    auto room = total < seed.bytes.size() ? seed.bytes.size() - total : overflow.bytes.size();
    ssize_t n = ::read(fd.get(), dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw KeyError::io(errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total != enroll::kSeedSize) {
    throw KeyError::codec(fmt::format("expected {}-byte seed, got {}", enroll::kSeedSize, total));
  }
  return DaemonIdentity::from_seed(seed.bytes);
}

DaemonIdentity load_or_create_identity(const std::filesystem::path& data_dir) {
  const auto key_path = data_dir / "identity.key";
  remove_identity_temporaries(data_dir);
  try {
    return load_identity_key(key_path);
  } catch (const KeyError& e) {
    // Only a key that is not there at all is created; any other failure to read it is the operator's to
    // look at, never a reason to replace it.
    if (e.kind() != KeyError::Kind::io || e.errnum() != ENOENT) {
      throw_with_context(fmt::format("failed to load the daemon identity from {}", key_path.native()));
    }
  }
  return create_identity(key_path);
}

std::string encode_enrolled_state(const EnrolledState& state) {
  std::string out = "{\n  \"daemon_id\": ";
  json::write(out, state.daemon_id);
  out += ",\n  \"org_id\": ";
  json::write(out, state.org_id.str());
  out += "\n}";
  return out;
}

EnrolledState decode_enrolled_state(std::string_view text) {
  return json::read_text(text, true, [](const json::Reader& r, const json::Value& v) {
    std::optional<Uuid> daemon_id;
    std::optional<proto::OrgId> org_id;
    r.record(v, kStateShape, [&](std::size_t i, const json::Value& f) {
      if (i == 0) {
        daemon_id = r.uuid(f);
      } else {
        org_id = proto::read_org_id(r, f);
      }
    });
    return EnrolledState{*daemon_id, std::move(*org_id)};  // both required: record() refuses a missing one
  });
}

EnrolledState load_enrolled_state(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "state.json";
  std::string text;
  try {
    text = fs::read_file_prefix(path, enrolled_state_bound + 1, O_NOFOLLOW);
    if (text.size() <= enrolled_state_bound && !text::is_valid_utf8(text)) {
      throw Error("stream did not contain valid UTF-8");
    }
  } catch (const Error&) {
    throw_with_context(fmt::format("this host is not enrolled (no {}) — run `wardend enroll --token {}…`",
                                   path.native(), enroll::token_prefix));
  }
  return with_context(fmt::format("failed to parse {}", path.native()), [&] {
    if (text.size() > enrolled_state_bound) {
      throw Error(fmt::format("the file is larger than {} bytes", enrolled_state_bound));
    }
    return decode_enrolled_state(text);
  });
}

void save_enrolled_state(const std::filesystem::path& data_dir, const EnrolledState& state) {
  create_data_dir(data_dir);
  const auto target = data_dir / "state.json";
  const auto bytes = encode_enrolled_state(state);
  fs::AtomicWriteOptions options;
  options.temp = data_dir / "state.json.tmp";
  fs::write_file_atomic(target, std::as_bytes(std::span(bytes)), options);
}

}  // namespace wardend
