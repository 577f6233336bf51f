// The sandboxed plugin host. Its protocol loop is not built yet.
#include <cstdio>

int main() {
  std::fprintf(stderr, "sonavel-plugin-host: not built yet\n");
  return 2;
}
