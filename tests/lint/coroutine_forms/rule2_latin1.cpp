// A file kept in Latin-1, whose string literal is no UTF-8: the co_await inside a braced initializer (rule 2)
// must be refused all the same.
awaitable<Outcome> wrap(awaitable<int> body) {
  co_return Outcome{co_await std::move(body), "défaut"};
}
