#include <cstdio>

int main() {
  std::puts("bootsim: nothing to run yet");
  return 0;
}
