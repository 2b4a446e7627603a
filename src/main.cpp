// Program entry of Kovi Desktop.
#include <cstdio>

int main() {
  std::puts("Kovi Desktop 0.1.0: the window and the agent server are not part of this build yet.");
  return 0;
}
