#include <cstdio>

// The window shell is not built yet; the binary exists so the build and packaging paths are real.
int main() {
  std::fputs("Pelnix: the desktop window is not available in this build yet.\n", stderr);
  return 1;
}
