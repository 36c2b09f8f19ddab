// What check-coroutine-forms must let be: a refused form that a comment or a literal only describes, and the
// forms the rules ask for, wrapped over lines as the tree wraps them.
awaitable<void> kept(Queue& queue, bool ready, std::filesystem::path from) {
  co_await queue.send(1);  // never `if (co_await queue.recv())` (rule 1)
  /* nor a co_await inside ?: or a braced initializer (rule 2):
       int value = ready ? co_await fetch() : 0;
       co_return Outcome{co_await std::move(body), nullptr};
  */
  log("while (!co_await queue.recv()) is refused, and so is x ? co_await a() : b");
  auto raw = R"js(co_await async::run_blocking([from] { copy(from); }); "if (co_await f())")js";
  // A quote in a character literal, escaped or not, and a digit separator end no statement early or late.
  char mark = ready ? '\'' : '"';
  co_await queue.send(mark);
  int many = ready ? 1'000 : 0;
  co_await queue.send(many);

  bool queued = co_await queue.send(2);  // named first: rule 1
  if (!queued) co_return;
  // An || in a condition and a timer wait in the block it guards race nothing (rule 7).
  if (ready ||
      queued) {
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto job = [from] { copy(from); };  // named first: rule 5
  co_await async::run_blocking(
      std::move(job));
  int value = ready ? 1 : 2;
  // The head of a loop is not part of the ?: in its body; its init-statement names what it awaits.
  for (int tries = co_await queue.budget(); tries > 0; --tries) value = ready ? 1 : 2;
  co_await queue.send(
      value);
  std::vector<int> values{1, 2};
  co_await async::run_blocking([] { return 0; });  // it captures nothing
}
