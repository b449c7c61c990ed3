// module_hold WINDOWS_PATH: loads the library, prints what its UpdateGetUpdateVersion
// answers, and again for every line of input, until its input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/module.h"

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  HMODULE module = LoadLibraryExW(Platform::FromUtf8(argv[1]).c_str(), nullptr, 0);
  if (!module) {
    std::printf("error %u\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "UpdateGetUpdateVersion"));
  if (!version) return 2;
  std::printf("%s\n", version());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("%s\n", version());
    std::fflush(stdout);
  }
  FreeLibrary(module);
  return 0;
}
