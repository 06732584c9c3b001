#include <cstdio>

int main() {
  std::puts("zephanor-network");
  return 0;
}
