// A co_await used as a condition through parentheses and a negation (rule 1): check-coroutine-forms must refuse
// this file.
awaitable<void> wait_ready(Probe& probe) {
  if (!(co_await probe.ready())) {
    co_return;
  }
}
