// Prints, a line each, what GetOwnVersion answers for the fall-back given as its
// argument and what the information file beside the program holds. Built
// without a version resource, so its own version is "0.0.0.0".

#include <iostream>

#include "common/os_info.h"

int main(int argc, char** argv) {
  std::cout << Velqa::GetOwnVersion(argc > 1 ? argv[1] : "0.0.0.0") << '\n'
            << Velqa::ReadVersionFromInfoFile("0.0.0.0") << '\n';
  return 0;
}
