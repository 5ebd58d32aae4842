#include <cstdio>

int main() {
  std::fputs("korvel: not built yet\n", stderr);
  return 1;
}
