// Work on another strand awaited through Asio's co_spawn instead of async::run_on (rule 8):
// check-coroutine-forms must refuse this file.
awaitable<void> on_lane(asio::any_io_executor strand) {
  co_await asio::co_spawn(strand, work(), asio::use_awaitable);
}
