// file_hold WINDOWS_PATH: opens the file for reading without sharing, prints
// "held" (or the open's error) and keeps it open until its input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  HANDLE file = CreateFileW(Platform::FromUtf8(argv[1]).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %u\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  CloseHandle(file);
  return 0;
}
