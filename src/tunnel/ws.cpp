// The one translation unit of the tunnel that holds Beast.
#include "tunnel/ws.hpp"

#include "base/async/socket.hpp"
#include "base/async/wait.hpp"
#include "base/http/client.hpp"
#include "base/http/tls.hpp"
#include "base/http/url.hpp"
#include "base/log.hpp"
#include "proto/errors.hpp"
#include "base/async/time.hpp"
#include "tunnel/log_targets.hpp"
#include "base/async/lane.hpp"
#include "base/async/run_on.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

// A WebSocket over a buffered stream closes the stream beneath the buffer.
namespace boost::beast {
template <class Stream, class Buffer>
void teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Stream, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
}  // namespace boost::beast

namespace wardend::tunnel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using proto::TunnelError;

constexpr std::string_view log_target = targets::ws;

[[noreturn]] void connect_failed(std::string_view why) {
  throw TunnelError::protocol(fmt::format("ws connect failed: {}", why));
}

// The host of a ws:// URL taken from its text, for a URL that does not parse: the authority ends at the first
// "/", "?" or "#"; the host follows its last "@"; a bracketed host runs to the first "]".
std::string text_host(std::string_view url) {
  auto rest = url.substr(5);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    return std::string(authority.substr(0, authority.find(']')));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool strict_ipv4_loopback(std::string_view text) {
  int fields = 0;
  int first = -1;
  while (true) {
    auto end = text.find('.');
    auto field = text.substr(0, end);
    if (field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) return false;
    if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    if (value > 255) return false;
    if (fields == 0) first = value;
    ++fields;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields == 4 && first == 127;
}

}  // namespace

bool is_loopback_relay_host(std::string_view host) {
  if (host == "localhost") return true;
  if (strict_ipv4_loopback(host)) return true;
  if (host.find(':') == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(host), ec);
  return !ec && v6.is_loopback() && v6.scope_id() == 0;
}

RelayEndpoint check_relay_url(std::string_view url) {
  bool tls = url.starts_with("wss://");
  if (!tls && !url.starts_with("ws://")) {
    throw TunnelError::protocol(
        fmt::format("relay URL must be wss:// (or ws:// to loopback), got {}", http::redact_url(url)));
  }
  auto refuse_plaintext = [](std::string_view host) {
    throw TunnelError::protocol(fmt::format(
        "refusing a plaintext ws:// relay to the non-loopback host {}: the control channel is authenticated only "
        "by TLS, so a remote relay MUST be wss://",
        host));
  };
  auto parsed = boost::urls::parse_uri(url);
  std::string invalid;
  if (!parsed) {
    invalid = parsed.error().message();
  } else if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    // The parser lets "host@other/" through as host "host" and path "@other/"; RFC 3986 does not.
    invalid = "the authority must be followed by \"/\", \"?\", \"#\" or nothing";
  }
  if (!invalid.empty()) {
    if (!tls && !is_loopback_relay_host(text_host(url))) refuse_plaintext(text_host(url));
    connect_failed(fmt::format("invalid relay URL: {}", invalid));
  }
  const auto& u = *parsed;
  auto kind = u.host_type();
  std::string host_text(u.encoded_host_address());
  if (!tls && !is_loopback_relay_host(host_text)) refuse_plaintext(host_text);

  RelayEndpoint ep;
  ep.tls = tls;
  switch (kind) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      ep.host = host_text;
      ep.host_is_name = false;
      break;
    case boost::urls::host_type::name:
      ep.host = u.host_address();  // percent-decoded
      break;
    default:
      connect_failed("invalid relay URL: no host");
  }
  if (ep.host.empty()) connect_failed("invalid relay URL: no host");
  ep.port = tls ? 443 : 80;
  std::string port_text = u.has_port() ? std::string(u.port()) : std::string();
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      connect_failed(fmt::format("invalid relay URL: bad port {}", port_text));
    }
    ep.port = static_cast<std::uint16_t>(value);
  }
  ep.host_header = std::string(u.encoded_host());
  if (!port_text.empty()) ep.host_header += ":" + port_text;
  ep.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

namespace {

// The addresses to try: an address as written, "localhost" as the loopback addresses themselves (never
// looked up), any other name through the system resolver on the blocking pool.
awaitable<std::vector<asio::ip::address>> addresses_of(const RelayEndpoint& ep) {
  if (!ep.host_is_name) co_return std::vector{asio::ip::make_address(ep.host)};
  if (ep.host == "localhost") {
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  co_return co_await http::system_resolve(ep.host);
}

void set_user_timeout(tcp::socket& sock, std::chrono::milliseconds limit) {
  unsigned int ms = static_cast<unsigned int>(limit.count());
  if (::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    // Not fatal: the multiplexer's keep-alive still notices a relay that stopped answering.
    log::debug(log_target, "cannot bound unacknowledged data on the relay connection",
               {{"error", std::error_code(errno, std::generic_category()).message()}});
  }
}

awaitable<tcp::socket> connect_tcp(const RelayEndpoint& ep) {
  auto addresses = co_await addresses_of(ep);
  std::string last = "no address";
  for (const auto& address : addresses) {
    try {
      auto sock = co_await async::connect_tcp(tcp::endpoint(address, ep.port));
      // Small frames (window updates, pings, control messages) must not wait for the acknowledgement of
      // earlier data: with Nagle on, every window update can stall its stream for a delayed-ACK period.
      sock.set_option(tcp::no_delay(true));
      // A relay host that vanished acknowledges nothing: without a bound, bytes sent to it are retried for
      // many minutes before the connection is given up.
      set_user_timeout(sock, relay_answer_timeout);
      co_return sock;
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      auto where = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port)
                                   : fmt::format("{}:{}", address.to_string(), ep.port);
      last = fmt::format("cannot connect to {}: {}", where, e.code().message());
    }
  }
  connect_failed(last);
}

template <class Ws>
void configure(Ws& ws) {
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(ws_max_message);
  // A client masks what it sends through this buffer: at the default 4 KiB every message of the writer pump
  // took sixteen socket writes, each a completion to schedule. One message now goes out in one write.
  ws.write_buffer_bytes(ws_send_chunk);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(ws_connect_timeout);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The upgrade request carries exactly the headers the protocol requires: no User-Agent, no credentials.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

template <class Ws>
awaitable<void> upgrade(Ws& ws, const RelayEndpoint& ep) {
  configure(ws);
  auto [ec] = co_await ws.async_handshake(ep.host_header, ep.target, asio::as_tuple(asio::use_awaitable));
  if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
  if (ec) connect_failed(fmt::format("WebSocket upgrade with {} failed: {}", ep.host_header, ec.message()));
}



// The pumps share the WebSocket; both run on the link's strand, which serialises every operation on it. They
// move bytes in place: the reader pump reads a message's payload straight into the pipe's free room, the
// writer pump sends straight from the pipe's buffered bytes (a client masks into its own write buffer anyway),
// so no byte is copied through a buffer of the pump's own.
template <class Ws>
awaitable<void> ws_reader_pump(std::shared_ptr<Ws> ws, std::shared_ptr<async::DuplexPipe> far) {
  for (;;) {
    boost::system::error_code ec;
    asio::mutable_buffer room = far->writable(ec);
    if (!ec && room.size() == 0) {
      auto waited = co_await far->async_wait_writable(asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(waited);
      if (!ec) room = far->writable(ec);
    }
    if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
    if (ec) break;  // the multiplexer side is gone
    auto [read_ec, n] = co_await ws->async_read_some(room, asio::as_tuple(asio::use_awaitable));
    if (async::is_cancellation(read_ec)) throw boost::system::system_error(read_ec);
    if (read_ec) break;  // the relay's close frame, a receive error or the end of the connection
    // Text messages are dropped: their bytes stay uncommitted and the room is used again.
    if (ws->got_binary()) far->commit(n);
  }
  far->shutdown_write();
}

template <class Ws>
awaitable<void> ws_writer_pump(std::shared_ptr<Ws> ws, std::shared_ptr<async::DuplexPipe> far,
                               std::shared_ptr<std::atomic<bool>> released) {
  for (;;) {
    // What is buffered is taken at once; only an empty pipe is waited on.
    boost::system::error_code ec;
    asio::const_buffer pending = far->readable(ec);
    if (!ec && pending.size() == 0) {
      auto waited = co_await far->async_wait_readable(asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(waited);
      if (!ec) pending = far->readable(ec);
    }
    if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
    if (ec || pending.size() == 0) break;  // end of stream: the near end shut its writing down
    // One message carries at most one send chunk.
    pending = asio::buffer(pending, ws_send_chunk);
    auto [send_ec, sent] = co_await ws->async_write(pending, asio::as_tuple(asio::use_awaitable));
    if (async::is_cancellation(send_ec)) throw boost::system::system_error(send_ec);
    if (send_ec) break;
    far->consume(pending.size());
  }
  if (released->load()) co_return;  // the bridge was dropped: its abort is on the way
  // A close frame without a status code; its outcome does not matter.
  auto [close_ec] = co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  if (async::is_cancellation(close_ec)) throw boost::system::system_error(close_ec);
}

// The relay's bytes are read in large chunks below the WebSocket: it reads a frame header into a small buffer of
// its own and then at most one frame's payload per read, so a relay sending many small messages (a
// multiplexer header and its payload apart, say) cost several system calls per frame. (Under TLS the TLS
// layer reads whole records into a buffer of its own; Asio's TLS stream cannot sit on this buffered one.)
using BufferedRelay = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;

void buffer_reads(BufferedRelay& stream) {
  stream.buffer().reserve(ws_read_chunk);
  stream.capacity(ws_read_chunk);
}

template <class Ws>
std::unique_ptr<WsBridge> start_pumps(const asio::any_io_executor& link, std::shared_ptr<Ws> ws) {
  auto [near, far_end] = async::DuplexPipe::make(link, ws_pipe_capacity);
  auto far = std::make_shared<async::DuplexPipe>(std::move(far_end));
  // A task runs on a strand of its own; each pump runs inside its task on the link's strand, where every
  // operation on the WebSocket is serialised.
  auto reader = async::Task::spawn(link, async::run_on(link, ws_reader_pump(ws, far)));
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto writer =
      async::Task::spawn(link, async::run_on(link, ws_writer_pump(ws, far, released)));
  return std::make_unique<WsBridge>(std::move(near), std::move(reader), std::move(writer), std::move(released));
}

awaitable<std::unique_ptr<WsBridge>> connect_plain(asio::any_io_executor link, RelayEndpoint ep) {
  auto ws = std::make_shared<websocket::stream<BufferedRelay>>(co_await connect_tcp(ep));
  buffer_reads(ws->next_layer());
  co_await upgrade(*ws, ep);
  co_return start_pumps(link, std::move(ws));
}

// One client context for every relay connection, with the daemon's TLS rules and compiled-in roots.
ssl::context& relay_tls_context() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    http::configure_tls_client(c.native_handle());
    return c;
  }();
  return context;
}

awaitable<std::unique_ptr<WsBridge>> connect_tls(asio::any_io_executor link, RelayEndpoint ep) {
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_shared<websocket::stream<Tls>>(beast::tcp_stream(co_await connect_tcp(ep)), relay_tls_context());
  SSL* native = ws->next_layer().native_handle();
  auto kind = ep.host_is_name ? http::HostKind::name
              : ep.host.find(':') != std::string::npos ? http::HostKind::ipv6
                                                        : http::HostKind::ipv4;
  http::set_tls_peer(native, ep.host, kind);
  auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
  if (ec) {
    connect_failed(fmt::format("TLS handshake with {} failed: {}", ep.host, http::tls_failure_reason(native, ec.message())));
  }
  co_await upgrade(*ws, ep);
  co_return start_pumps(link, std::move(ws));
}

}  // namespace

WsBridge::WsBridge(async::DuplexPipe near, async::Task reader_pump, async::Task writer_pump,
                   std::shared_ptr<std::atomic<bool>> released)
    : near_(std::move(near)),
      reader_pump_(std::move(reader_pump)),
      writer_pump_(std::move(writer_pump)),
      released_(std::move(released)) {}

WsBridge::~WsBridge() {
  released_->store(true);
  reader_pump_.abort();
  writer_pump_.abort();
  near_.close();
}

// Both first take or give what the pipe can at once: only an empty or full pipe is waited on.
awaitable<std::size_t> WsBridge::read_some(std::span<std::byte> buffer) {
  boost::system::error_code ec;
  std::size_t n = near_.try_read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  if (n == 0 && !ec && !buffer.empty()) {
    auto waited = co_await near_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(waited);
    n = std::get<1>(waited);
  }
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

awaitable<void> WsBridge::write_all(std::span<const std::byte> data) {
  asio::const_buffer rest(data.data(), data.size());
  while (rest.size() > 0) {
    boost::system::error_code ec;
    std::size_t put = near_.try_write_some(rest, ec);
    if (ec) throw boost::system::system_error(ec);
    if (put == 0) break;
    rest += put;
  }
  if (rest.size() > 0) co_await asio::async_write(near_, rest, asio::use_awaitable);
}

awaitable<void> WsBridge::shutdown_write() {
  near_.shutdown_write();
  // What was written must reach the relay before the link may be dropped (a go-away before the end, say): the
  // writer pump ends once it has sent every byte and its close frame. A relay that stops reading cannot hold
  // this up for long.
  auto joined = [](const async::Task& pump) -> awaitable<bool> {
    co_await pump.join();
    co_return true;
  };
  co_await async::within(ws_drain_timeout, joined(writer_pump_));
}

awaitable<std::unique_ptr<WsBridge>> open_relay_link(std::string url) {
  auto ep = check_relay_url(url);
  if (!ep.tls) {
    log::warn(log_target,
              "connecting to the relay over PLAINTEXT ws:// — tolerated for LOOPBACK only; a remote relay MUST be "
              "wss:// or its control channel can be read and injected on-path",
              {{"url", http::redact_url(url)}});
  }
  // The link, the multiplexer over it and its data tasks pass every chunk along this strand: it lives on the
  // runtime's lane, a thread of its own, where handing a chunk over wakes no other thread.
  auto link = asio::make_strand(async::lane_of(co_await asio::this_coro::executor));
  auto attempt = [](asio::any_io_executor link, RelayEndpoint ep) -> awaitable<std::unique_ptr<WsBridge>> {
    try {
      // (no co_await inside ?: : g++ 12 mishandles it)
      if (ep.tls) co_return co_await connect_tls(link, ep);
      co_return co_await connect_plain(link, ep);
    } catch (const TunnelError&) {
      throw;
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      connect_failed(e.code().message());
    } catch (const std::exception& e) {
      connect_failed(e.what());
    }
  };
  // The connection is made on the link's strand, where its sockets and pumps then live.
  auto bridge = co_await async::within(ws_connect_timeout, async::run_on(link, attempt(link, std::move(ep))));
  if (!bridge) connect_failed(fmt::format("timed out after {} s", ws_connect_timeout.count()));
  co_return std::move(*bridge);
}

}  // namespace wardend::tunnel

