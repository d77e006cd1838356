// Placeholder entry until the desktop shell exists: opens nothing yet.
#include <cstdio>
int main() {
  std::puts("brindlecrest: the desktop shell is not built yet");
  return 0;
}
