#include <cstdio>

int main() {
  std::fputs("VelkoAiDownloader: the main window is not built yet.\n", stderr);
  return 1;
}
