// A co_await inside a braced initializer (rule 2): check-coroutine-forms must refuse this file.
awaitable<Outcome> wrap(awaitable<int> body) {
  co_return Outcome{co_await std::move(body), nullptr};
}
