#include <cstdio>

int main() {
  std::puts("wardend 0.1.7");
  return 0;
}
