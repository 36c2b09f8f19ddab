// A capturing lambda written inside a co_await (rule 5): check-coroutine-forms must refuse this file.
awaitable<void> copy_tree(std::filesystem::path from) {
  co_await async::run_blocking([from] { copy(from); });
}
