// A co_await inside ?: whose branches go on the next line after the ? (rule 2): check-coroutine-forms must refuse
// this file.
awaitable<int> pick(bool fresh) {
  int value = fresh ?
      co_await fetch() : 0;
  co_return value;
}
