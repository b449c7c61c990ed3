// write_args FILE [ARGS...]: writes its own arguments (from argv[0]) to FILE,
// each followed by a NUL, and the current folder after them.
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(argv[1], std::ios::binary);
  for (int i = 0; i < argc; ++i) {
    if (i == 1) continue;
    out << argv[i] << '\0';
  }
  char folder[4096];
  if (::getcwd(folder, sizeof folder)) out << folder << '\0';
  return out ? 0 : 1;
}
