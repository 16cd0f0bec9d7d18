#include <cstdio>

int main() {
  std::puts("FerryMesh agent 0.1.0-dev");
  return 0;
}
