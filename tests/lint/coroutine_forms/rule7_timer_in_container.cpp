// A race with one of a vector of timers, reached by a subscript (rule 7): check-coroutine-forms must refuse this
// file.
awaitable<void> read_with_backoff(Socket& socket, std::span<char> into) {
  std::vector<asio::steady_timer> timers;
  timers.emplace_back(co_await asio::this_coro::executor, 1s);
  co_await (timers[0].async_wait(asio::use_awaitable) || socket.read_some(into));
}
