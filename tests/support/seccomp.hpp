// A seccomp filter that plays a filesystem without unnamed files: open(2) and openat(2) with O_TMPFILE fail with
// an error of the test's choosing (EOPNOTSUPP as NFS, CIFS and overlayfs before Linux 6.6 answer; EISDIR as a
// kernel that does not know the flag answers), every other call passes.
//
// A filter cannot be taken back: it binds the calling thread and every thread that thread starts afterwards
// (a Runtime made there), never the rest of the process. Install it on a thread of the test's own and let that
// thread end. Needs CAP_SYS_ADMIN: no_new_privs is left alone, so that programs started there keep theirs.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace wardend::testing {

inline void refuse_unnamed_files(int errnum) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture for this target"
#endif
  // O_TMPFILE carries O_DIRECTORY with it: only its own bit tells it from a directory opened for reading.
  constexpr std::uint32_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
  // The low half of an argument: flags are an int.
  constexpr std::uint32_t flags_of_openat = offsetof(struct seccomp_data, args) + 2 * sizeof(std::uint64_t);
#if defined(__NR_open)
  constexpr std::uint32_t flags_of_open = offsetof(struct seccomp_data, args) + 1 * sizeof(std::uint64_t);
  constexpr std::uint32_t nr_open = __NR_open;
#else
  constexpr std::uint32_t flags_of_open = flags_of_openat;
  constexpr std::uint32_t nr_open = __NR_openat;
#endif
  // Jump offsets count from the next instruction.
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 8),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 3, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr_open, 0, 5),
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_of_open),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_of_openat),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(errnum) & SECCOMP_RET_DATA)),
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    throw std::runtime_error("cannot install the seccomp filter: errno " + std::to_string(errno));
  }
}

}  // namespace wardend::testing
