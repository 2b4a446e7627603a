// Program entry of Kovi Desktop: the start routine with the shell of a run
// without a window.
#include "app.h"
#include "headless_shell.h"

int main() {
  kovi::HeadlessShell shell;
  return kovi::run(shell);
}
