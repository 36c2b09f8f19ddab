// A race with the timer a member function returns, its class declared apart from the coroutine (rule 7):
// check-coroutine-forms must refuse this file.
class Reader {
 public:
  awaitable<void> read_some();

 private:
  asio::steady_timer& timer();
  awaitable<std::size_t> read();
};

awaitable<void> Reader::read_some() {
  co_await (this->timer().async_wait(asio::use_awaitable) || read());
}
