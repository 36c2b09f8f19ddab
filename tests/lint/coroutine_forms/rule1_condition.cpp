// A co_await used directly as a condition (rule 1): check-coroutine-forms must refuse this file.
awaitable<void> drain(Queue& queue) {
  while (!co_await queue.recv()) {
  }
}
