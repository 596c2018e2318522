#include <cstdio>

int main() {
  std::puts("ZovodeVado 0.3.12");
  return 0;
}
