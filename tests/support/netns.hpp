// Network namespaces a test makes to stand for the hosts around the one under test, and the sockets it opens
// and the connections it tries in them. Every namespace is held by a child of the test (killed and reaped with
// its holder), every socket and thread by an object of the test; nothing here outlives the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "support/registry.hpp"

namespace wardend::testing {

// A network namespace of its own, held by a child that does nothing else; killed and reaped on destruction.
class NamespaceHolder {
 public:
  NamespaceHolder() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and exit: the parent has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool read = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (pid_ < 0 || !read || ok != '1') {
      stop();
      throw std::runtime_error("cannot hold a network namespace");
    }
  }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;
  ~NamespaceHolder() { stop(); }

  pid_t pid() const { return pid_; }
  std::string netns() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // Runs `command` (a shell line) inside this namespace.
  process::Output run(const std::string& command) const {
    process::Command c;
    c.argv = {"nsenter", "--net=" + netns(), "sh", "-c", command};
    return process::output(c);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

inline process::Output sh(const std::string& command) {
  process::Command c;
  c.argv = {"sh", "-c", command};
  return process::output(c);
}

inline sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

// A socket of `type` bound to address:port in the namespace at `netns` (a socket keeps the namespace it was made
// in), listening when it is a stream socket.
inline int bound_in(const std::string& netns, int type, const char* address, std::uint16_t port) {
  NetnsScope scope(netns);
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ipv4(address, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    throw std::runtime_error("cannot bind " + std::string(address) + ":" + std::to_string(port));
  }
  return fd;
}

inline int listen_in(const std::string& netns, const char* address, std::uint16_t port) {
  return bound_in(netns, SOCK_STREAM, address, port);
}

// Runs `body` in a child entered into the namespace at `netns`: true when it exits 0, false when it exits 1;
// anything else means the check itself could not be made.
template <class Body>
bool child_in(const std::string& netns, Body body) {
  int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) throw std::runtime_error("cannot open " + netns);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(2);
    ::_exit(body());
  }
  ::close(ns);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("cannot check from " + netns);
  return WEXITSTATUS(status) == 0;
}

// Whether a TCP connection from the namespace at `netns` to address:port completes within two seconds (a
// dropped SYN is what a refusal by a ruleset looks like); from `source` (address, port) when given.
inline bool connects_from(const std::string& netns, const char* address, std::uint16_t port,
                          std::optional<std::pair<const char*, std::uint16_t>> source = std::nullopt) {
  return child_in(netns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (source) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in from = ipv4(source->first, source->second);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return 3;
    }
    sockaddr_in sa = ipv4(address, port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1;
  });
}

// Whether a datagram from the namespace at `netns` to address:port gets one back within two seconds.
inline bool datagram_answered_from(const std::string& netns, const char* address, std::uint16_t port) {
  return child_in(netns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa = ipv4(address, port);
    char query[] = "query";
    if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return 1;
    char answer[64];
    return ::recv(fd, answer, sizeof answer, 0) > 0 ? 0 : 1;
  });
}

// Whether a packet sent from the namespace at `from` (source address `source`) to address:port is seen arriving
// in the namespace at `to` within two seconds, on a raw socket there, whatever is made of it afterwards and
// whether anything comes back: for IPPROTO_TCP a SYN, for IPPROTO_UDP a datagram, for IPPROTO_ICMP an echo
// request (`port` unused).
inline bool packet_arrives(const std::string& from, const std::string& to, int protocol, const char* source,
                           const char* address, std::uint16_t port) {
  auto close_all = [](std::initializer_list<int> fds) {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  int watch = -1;
  {
    NetnsScope scope(to);
    watch = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
  }
  if (watch < 0) throw std::runtime_error("cannot watch for packets in " + to);
  int sender = -1;
  {
    NetnsScope scope(from);
    const int type = protocol == IPPROTO_TCP ? SOCK_STREAM | SOCK_NONBLOCK
                     : protocol == IPPROTO_UDP ? SOCK_DGRAM
                                               : SOCK_RAW;
    sender = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol == IPPROTO_ICMP ? IPPROTO_ICMP : 0);
    sockaddr_in from_address = ipv4(source, 0);
    sockaddr_in sa = ipv4(address, port);
    bool sent = sender >= 0 && ::bind(sender, reinterpret_cast<sockaddr*>(&from_address), sizeof from_address) == 0;
    // EPERM: a filter of the sending namespace dropped it on its way out.
    if (sent && protocol == IPPROTO_TCP) {
      sent = ::connect(sender, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS ||
             errno == EPERM;
    } else if (sent) {
      char payload[8] = "probe";
      if (protocol == IPPROTO_ICMP) {
        icmphdr echo{};
        echo.type = ICMP_ECHO;
        echo.un.echo.id = htons(0x7777);
        std::uint32_t sum = 0;
        const auto* words = reinterpret_cast<const std::uint16_t*>(&echo);
        for (std::size_t i = 0; i < sizeof echo / 2; ++i) sum += words[i];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        echo.checksum = static_cast<std::uint16_t>(~sum);
        std::memcpy(payload, &echo, sizeof echo);
      }
      sent = ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0 ||
             errno == EPERM;
    }
    if (!sent) {
      close_all({watch, sender});
      throw std::runtime_error(std::string("cannot send from ") + source + " in " + from);
    }
  }
  in_addr want_source{};
  in_addr want_destination{};
  ::inet_pton(AF_INET, source, &want_source);
  ::inet_pton(AF_INET, address, &want_destination);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool seen = false;
  while (!seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    unsigned char packet[1500];
    const ssize_t n = ::recv(watch, packet, sizeof packet, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
    iphdr ip{};
    std::memcpy(&ip, packet, sizeof ip);
    const std::size_t header = ip.ihl * 4u;
    if (ip.saddr != want_source.s_addr || ip.daddr != want_destination.s_addr || n < static_cast<ssize_t>(header + 4)) {
      continue;
    }
    if (protocol == IPPROTO_ICMP) {
      seen = packet[header] == ICMP_ECHO;
    } else {
      seen = ((packet[header + 2] << 8) | packet[header + 3]) == port;
    }
  }
  close_all({watch, sender});
  return seen;
}

// A server on a thread of its own until destruction, on a socket bound in the namespace at `netns`: for UDP, each
// datagram is answered with what `answer` makes of it (nothing when it makes nothing); for TCP, each connection
// gets what `answer` makes of the first bytes it sends, and is closed.
class TinyServer {
 public:
  using Answer = std::function<std::string(std::string_view)>;
  TinyServer(const std::string& netns, int type, const char* address, std::uint16_t port, Answer answer)
      : fd_(bound_in(netns, type, address, port)) {
    thread_ = std::thread([fd = fd_, type, answer = std::move(answer)] {
      for (;;) {
        char buf[1500];
        if (type == SOCK_DGRAM) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) return;  // shut down
          const std::string reply = answer(std::string_view(buf, static_cast<std::size_t>(n)));
          if (!reply.empty()) ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        } else {
          const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) return;  // shut down
          timeval limit{5, 0};
          ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          const std::string reply = answer(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
          (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(conn);
        }
      }
    });
  }
  TinyServer(const TinyServer&) = delete;
  TinyServer& operator=(const TinyServer&) = delete;
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace wardend::testing
