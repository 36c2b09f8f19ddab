// A co_await used as one operand of a condition (rule 1): check-coroutine-forms must refuse this file.
awaitable<void> flush(Queue& queue, bool ready) {
  if (ready && co_await queue.drained()) {
    co_return;
  }
}
