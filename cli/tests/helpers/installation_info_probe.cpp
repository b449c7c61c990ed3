// Prints the installation information record of the machine it runs on, one
// "name=value" line per entry. Built without a version resource.

#include <iostream>

#include "cli/installation_info.h"

int main() {
  for (const auto& [name, value] : Velqa::Tarvex::GetInstallationInfo()) std::cout << name << '=' << value << '\n';
  return 0;
}
