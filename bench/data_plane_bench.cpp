// The data plane against its baselines, in one run: bulk transfer each way and request/response round trips
// to a stand-in workspace (a loopback TCP server), through
//   - the local socket (wardend.sock: open frame, data frames, splice),
//   - socat relaying a Unix socket to the same TCP port,
//   - a direct TCP connection.
// Prints MB/s, round trips per second and the ratios of the local socket to the other two.
//
//   data_plane_bench [--mib N] [--round-trips N]
#include "base/async/runtime.hpp"
#include "base/async/socket.hpp"
#include "base/async/task.hpp"
#include "proto/framing.hpp"
#include "tunnel/local.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace wardend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t round_trip_size = 64;

// The workspace: the first byte chooses the workload. 'U': read to the end, answer the byte count (8 bytes).
// 'D' + 8-byte count: send that many bytes, then close. 'E': echo.
async::awaitable<void> workspace_conn(tcp::socket s) {
  // One 256 KiB buffer serves every mode: read space for 'U' and 'E', and the bytes sent for 'D'.
  std::vector<char> buf(256 * 1024);
  char mode = 0;
  // Exactly one byte is read before choosing the workload; any byte other than 'U' or 'D' selects
  // echo.
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  if (mode == 'U') {
    std::uint64_t total = 0;
    for (;;) {
      // as_tuple hands end of stream back as an error code instead of throwing, so the loop ends
      // when the client half-closes and the count can still be answered.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
    // The count goes out in host byte order, and upload compares it as a raw uint64 on the same
    // machine.
    co_await asio::async_write(s, asio::buffer(&total, sizeof total), asio::use_awaitable);
  } else if (mode == 'D') {
    std::uint64_t want = 0;
    // The count arrives in host byte order, matching the memcpy in download.
    co_await asio::async_read(s, asio::buffer(&want, sizeof want), asio::use_awaitable);
    std::memset(buf.data(), 'd', buf.size());
    while (want > 0) {
      // With want = 600 KiB this writes 256, 256 and then 88 KiB; the coroutine then returns and
      // the socket closes, which the reader sees as the end.
      std::size_t n = std::min<std::uint64_t>(want, buf.size());
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
      want -= n;
    }
  } else {
    for (;;) {
      // Each chunk is written back before the next read, so echo stops at the first read error or
      // end of stream.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  }
}

async::awaitable<void> workspace_accept(tcp::acceptor acceptor) {
  for (;;) {
    // Each connection runs detached so the accept loop can continue at once; the loop never
    // returns and lasts until the process exits.
    auto s = co_await async::accept<tcp>(acceptor);
    async::Task::spawn(acceptor.get_executor(), workspace_conn(std::move(s))).detach();
  }
}

class Dialer final : public tunnel::WorkspaceDialer {
 public:
  explicit Dialer(std::uint16_t port) : port_(port) {}
  async::awaitable<std::optional<tcp::socket>> dial(const Uuid&) override {
    // The workspace id is ignored, so every dial goes to the loopback listener on port_.
    co_return co_await async::connect_tcp({asio::ip::make_address("127.0.0.1"), port_});
  }

 private:
  std::uint16_t port_;
};

// A blocking byte pipe to the workspace: raw (direct TCP, socat) or framed (the local socket).
class Conn {
 public:
  // A Conn owns fd and closes it on destruction.
  virtual ~Conn() { ::close(fd); }
  virtual void send(const char* data, std::size_t n) = 0;
  virtual void finish() = 0;  // no more data from this side
  // Up to `n` payload bytes; 0 at the end.
  virtual std::size_t recv(char* out, std::size_t n) = 0;
  int fd = -1;

 protected:
  // Loops over partial sends and throws on 0 or an error. MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE.
  void write_all(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
};

class RawConn final : public Conn {
 public:
  explicit RawConn(int f) { fd = f; }
  void send(const char* data, std::size_t n) override { write_all(data, n); }
  // Closes only the write side, so the 'U' server sees the end of the data while its 8-byte answer
  // can still come back.
  void finish() override { ::shutdown(fd, SHUT_WR); }
  std::size_t recv(char* out, std::size_t n) override {
    // Error and end of stream both come back as 0.
    ssize_t r = ::recv(fd, out, n, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
};

// The frame wire, parsed in place: the client side must not be the bottleneck being measured.
class FramedConn final : public Conn {
 public:
  // The 1 MiB buffer holds incoming frames; pos_ is the first unconsumed byte and have_ is the end
  // of the data received.
  explicit FramedConn(int f) : buf_(1 << 20) { fd = f; }
  void send(const char* data, std::size_t n) override {
    // The Data frame is encoded with an empty payload to get its header. The leading 4-byte
    // big-endian body length is then rewritten to also count the n payload bytes sent after it.
    // For example, a 30-byte header with n = 64 gives body = 26 + 64 = 90.
    auto head = proto::encode_stream_frame(proto::WsprotoKind::Data, {});
    std::uint32_t body = static_cast<std::uint32_t>(head.size() - 4 + n);
    std::uint32_t be = htonl(body);
    std::memcpy(head.data(), &be, 4);
    // Header and payload go out in one sendmsg, so the payload is never copied into a joined
    // buffer.
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(data), n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    std::size_t total = head.size() + n, sent = 0;
    while (sent < total) {
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("sendmsg failed");
      sent += static_cast<std::size_t>(w);
      std::size_t skip = static_cast<std::size_t>(w);
      // Drops the iovecs a partial send finished, then advances into the partly sent one. With a
      // 30-byte header and w = 40, the header iovec goes, and the payload one restarts 10 bytes in
      // with 54 left.
      while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
        skip -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen > 0) {
        msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
        msg.msg_iov[0].iov_len -= skip;
      }
    }
  }
  void finish() override {
    // A Close frame ends this side; recv on the other end treats a frame whose head names "close"
    // as the end.
    auto close = proto::encode_stream_frame(proto::WsprotoKind::Close, {});
    write_all(close.data(), close.size());
  }
  std::size_t recv(char* out, std::size_t n) override {
    for (;;) {
      // Hands out payload bytes already buffered, bounded by n, by what is left of the current
      // frame and by what has been received.
      if (payload_left_ > 0 && have_ > pos_) {
        std::size_t k = std::min({n, payload_left_, have_ - pos_});
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        payload_left_ -= k;
        return k;
      }
      // Both length fields need 8 bytes, and the whole head must be buffered before the frame is
      // parsed.
      if (payload_left_ == 0 && have_ - pos_ >= 8) {
        std::uint32_t body, head;
        std::memcpy(&body, buf_.data() + pos_, 4);
        std::memcpy(&head, buf_.data() + pos_ + 4, 4);
        body = ntohl(body);
        if (have_ - pos_ >= 8 + head) {
          std::string_view kind(buf_.data() + pos_ + 8, head);
          if (kind.find("\"close\"") != std::string_view::npos) return 0;
          pos_ += 8 + head;
          // The body counts the head-length field, the head and the payload. For example, body 90
          // with head 26 leaves 60 payload bytes.
          payload_left_ = body - 4 - head;
          continue;
        }
      }
      // When everything is consumed, the buffer restarts at 0. A full buffer moves its unconsumed
      // tail to the front so recv has room.
      if (pos_ == have_) pos_ = have_ = 0;
      if (have_ == buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
        have_ -= pos_;
        pos_ = 0;
      }
      ssize_t r = ::recv(fd, buf_.data() + have_, buf_.size() - have_, 0);
      // End of stream or an error here ends the stream as 0.
      if (r <= 0) return 0;
      have_ += static_cast<std::size_t>(r);
    }
  }

 private:
  std::vector<char> buf_;
  std::size_t pos_ = 0, have_ = 0, payload_left_ = 0;
};

int connect_unix(const std::string& path) {
  // Retries 500 times, 10 ms apart (about 5 s), because the listener may not be ready yet when the
  // bench starts connecting.
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy is bounded one short of sun_path so the zeroed last byte stays a terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cannot connect to " + path);
}

int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("tcp connect failed");
  return fd;
}

// A named factory that opens a fresh connection for each measurement.
struct Path {
  const char* name;
  std::function<std::unique_ptr<Conn>()> open;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double upload(const Path& p, std::uint64_t bytes) {
  auto c = p.open();
  std::vector<char> chunk(256 * 1024, 'u');
  char mode = 'U';
  c->send(&mode, 1);
  auto t0 = Clock::now();
  // bytes is a whole number of MiB, so it is a whole number of 256 KiB chunks; 1024 MiB is 4096
  // chunks.
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) c->send(chunk.data(), chunk.size());
  c->finish();
  std::uint64_t count = 0;
  std::size_t got = 0;
  // The answer may arrive in pieces. Timing stops only after it arrives, so the rate covers the
  // server having read everything.
  while (got < sizeof count) {
    std::size_t n = c->recv(reinterpret_cast<char*>(&count) + got, sizeof count - got);
    if (n == 0) break;
    got += n;
  }
  double s = seconds_since(t0);
  if (count != bytes) std::fprintf(stderr, "%s: upload count %llu != %llu\n", p.name, (unsigned long long)count, (unsigned long long)bytes);
  // The result is decimal MB/s: 1 GiB in 2 s gives 1073741824 / 2 / 1e6 ≈ 536.9.
  return bytes / s / 1e6;
}

double download(const Path& p, std::uint64_t bytes) {
  auto c = p.open();
  // The command is 'D' followed by the 8-byte count in host order.
  char cmd[9] = {'D'};
  std::memcpy(cmd + 1, &bytes, 8);
  c->send(cmd, sizeof cmd);
  std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = c->recv(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
  }
  double s = seconds_since(t0);
  if (total != bytes) std::fprintf(stderr, "%s: download %llu != %llu\n", p.name, (unsigned long long)total, (unsigned long long)bytes);
  return bytes / s / 1e6;
}

// Each trip sends 64 bytes and waits for all 64 to come back before the next one, so the rate is
// in sequential round trips per second.
double round_trips(const Path& p, int count) {
  auto c = p.open();
  char mode = 'E';
  c->send(&mode, 1);
  char msg[round_trip_size], back[round_trip_size];
  std::memset(msg, 'r', sizeof msg);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    c->send(msg, sizeof msg);
    std::size_t got = 0;
    while (got < sizeof back) {
      std::size_t n = c->recv(back + got, sizeof back - got);
      if (n == 0) throw std::runtime_error("echo ended early");
      got += n;
    }
  }
  return count / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are read in pairs, and unknown flags are ignored.
  std::uint64_t mib = 1024;
  int trips = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    if (a == "--round-trips") trips = std::stoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  async::Runtime rt;
  // Port 0 lets the kernel pick a free port, which is read back for the dialer and socat.
  auto acceptor = async::listen_tcp(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  auto server = async::Task::spawn(rt.executor(), workspace_accept(std::move(acceptor)));

  char tmpl[] = "/tmp/wardend-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place.
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto context = tunnel::make_data_plane_context(std::make_shared<Dialer>(port), 0);
  auto guard = tunnel::start_local_socket(rt.executor(), dir / "data", context);
  std::string wardend_sock = (dir / "data" / "wardend.sock").string();

  std::string socat_sock = (dir / "socat.sock").string();
  // socat listens on its own Unix socket, forks per connection and relays to the TCP port; the
  // child exits with 127 if socat cannot be started.
  pid_t socat = ::fork();
  if (socat == 0) {
    std::string listen = "UNIX-LISTEN:" + socat_sock + ",fork";
    std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    ::execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // This open frame is written once on each local-socket connection before any data frame.
  const std::string open = proto::encode_stream_frame(
      proto::WsprotoKind::Open, R"({"workspace":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","channel":"http"})");
  std::vector<Path> paths = {
      {"local socket", [&] {
         auto c = std::make_unique<FramedConn>(connect_unix(wardend_sock));
         ::send(c->fd, open.data(), open.size(), MSG_NOSIGNAL);
         return std::unique_ptr<Conn>(std::move(c));
       }},
      {"socat", [&] { return std::unique_ptr<Conn>(std::make_unique<RawConn>(connect_unix(socat_sock))); }},
      {"direct TCP", [&] { return std::unique_ptr<Conn>(std::make_unique<RawConn>(connect_tcp(port))); }},
  };

  // Shifting by 20 turns MiB into bytes.
  std::uint64_t bytes = mib << 20;
  std::printf("workers %zu, %llu MiB each way, %d round trips of %zu bytes\n", rt.threads(),
              (unsigned long long)mib, trips, round_trip_size);
  std::printf("%-14s %14s %14s %16s\n", "path", "upload MB/s", "download MB/s", "round trips/s");
  std::vector<std::array<double, 3>> results;
  for (const auto& p : paths) {
    // A tenth of the trips warms each path, and the result is discarded.
    round_trips(p, trips / 10);  // warm up
    std::array<double, 3> r{upload(p, bytes), download(p, bytes), round_trips(p, trips)};
    results.push_back(r);
    std::printf("%-14s %14.0f %14.0f %16.0f\n", p.name, r[0], r[1], r[2]);
  }
  // paths[0] is the local socket; a ratio above 1 means it beat that baseline.
  for (std::size_t base = 1; base < paths.size(); ++base) {
    std::printf("local socket / %-10s upload %.2f  download %.2f  round trips %.2f\n", paths[base].name,
                results[0][0] / results[base][0], results[0][1] / results[base][1], results[0][2] / results[base][2]);
  }
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  // Removes both sockets' directory after socat is gone.
  std::filesystem::remove_all(dir);
  return 0;
}
