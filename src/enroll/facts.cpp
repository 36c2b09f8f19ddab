/*
 * Gathers facts about the running host and writes them as JSON. probe_host_facts fills each field
 * from its own probe, and every probe falls back to a fixed value instead of failing. The kernel
 * falls back to "unknown", a device or namespace that cannot be stat'ed gives false, and a
 * user-namespace switch that cannot be read gives true. write emits the fields in one fixed order
 * through json::ObjectWriter.
 */
#include "enroll/facts.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json/write.hpp"
#include "base/text.hpp"

namespace wardend::enroll {

namespace {

constexpr std::size_t max_kernel_bytes = 256;

std::string kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  // strnlen bounds the length in case release fills its array without a terminator.
  std::string_view release(names.release, ::strnlen(names.release, sizeof names.release));
  std::string text = text::lossy_utf8(release);
  // lossy_utf8 has already made the text valid UTF-8, so stepping back from the first dropped byte
  // to a lead byte removes a whole character. If bytes 255 to 257 form one character, cut ends at
  // 255.
  if (text.size() > max_kernel_bytes) {
    std::size_t cut = max_kernel_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    text.resize(cut);
  }
  return text;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  // Only stat is attempted, so a path that exists but cannot be opened still counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

bool userns_available(const HostProbePaths& paths) {
  if (!metadata_readable(paths.user_ns)) return false;
  std::ifstream in(paths.userns_clone);
  if (!in) return true;  // most kernels have no such switch: user namespaces are then allowed
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return true;
  std::string text = content.str();
  if (!text::is_valid_utf8(text)) return true;  // unreadable as text counts as not there
  // Only exactly "1" after trimming enables user namespaces: "1\n" passes, while "0" or "01" do
  // not.
  return text::trim_unicode_space(text) == "1";
}

}  // namespace

std::string_view variant_name(HostArch arch) {
  switch (arch) {
    case HostArch::X86_64: return "X86_64";
    case HostArch::Aarch64: return "Aarch64";
    // Other, and any value outside the enumerators, falls through to "Other"; json_name does the
    // same with "other".
    case HostArch::Other: break;
  }
  return "Other";
}

std::string_view json_name(HostArch arch) {
  switch (arch) {
    case HostArch::X86_64: return "x86_64";
    case HostArch::Aarch64: return "aarch64";
    case HostArch::Other: break;
  }
  return "other";
}

HostFacts probe_host_facts(const HostProbePaths& paths) {
  HostFacts facts;
  facts.arch = build_arch;
  facts.kernel = kernel_release();
  facts.daemon_version = WARDEND_VERSION;
  facts.has_kvm = metadata_readable(paths.kvm);  // present is enough, whoever may open it
  facts.has_userns = userns_available(paths);
  facts.mode = HostMode::userspace;
  return facts;
}

void write(std::string& out, const HostFacts& facts) {
  json::ObjectWriter object(out);
  object.member("arch", json_name(facts.arch));
  object.member("kernel", facts.kernel);
  object.member("has_kvm", facts.has_kvm);
  object.member("has_userns", facts.has_userns);
  object.member("mode", facts.mode == HostMode::userspace ? "userspace" : "kernel");
  object.member("daemon_version", facts.daemon_version);
  object.end();
}

std::string to_json(const HostFacts& facts) {
  std::string out;
  write(out, facts);
  return out;
}

}  // namespace wardend::enroll
