// A race with no timer in it is no concern of rule 7, however its waits are spelt: the runtime races a
// container's output against its process, whose async_wait is the process's. A timer declared beside the race,
// and a name from a timer's class, leave that race alone.
awaitable<int> run_to_exit(process::Child& child, Pipe& pipe, Log& log) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer grace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto raced = co_await (copy_output(pipe, log) || child.async_wait());
  if (raced.index() == 1) co_return std::get<1>(raced);
  co_await grace.async_wait(asio::use_awaitable);
  co_return co_await async::within(5s, child.async_wait());
}
