// A race with a timer written by hand instead of through async::within (rule 7): check-coroutine-forms must
// refuse this file.
awaitable<bool> exits_soon(process::Child& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto winner = co_await (child.async_wait() || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}
