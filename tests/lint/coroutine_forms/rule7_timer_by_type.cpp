// A race with a timer whose name does not say it is one (rule 7): what it is declared as makes it a timer, and
// check-coroutine-forms must refuse this file.
awaitable<std::size_t> read_or_give_up(Socket& socket, std::span<char> into) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, 5s);
  auto raced = co_await (deadline.async_wait(asio::use_awaitable) || socket.read_some(into));
  co_return raced.index() == 1 ? std::get<1>(raced) : 0;
}
