// The regression run of the fuzz targets: `fuzz_replay TARGET PATH...` feeds every
// file (a folder: each file in it, in name order) once to the target.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace Fuzz {

// A function-local static is built on its first call, so Register works whatever order static
// objects are set up in.
static std::map<std::string, Target>& Targets() {
  static std::map<std::string, Target> targets;
  return targets;
}

// Registering a name again replaces the earlier target. Returning true lets the call initialise a
// static.
bool Register(const char* name, Target target) {
  Targets()[name] = target;
  return true;
}

}  // namespace Fuzz

int main(int argc, char** argv) {
  const auto& targets = Fuzz::Targets();
  // A target name and at least one path are required. A missing or unknown name prints the
  // registered names in sorted order and exits with 2.
  const auto target = argc > 2 ? targets.find(argv[1]) : targets.end();
  if (target == targets.end()) {
    std::cerr << "usage: fuzz_replay TARGET FILE_OR_FOLDER...\ntargets:";
    for (const auto& [name, _] : targets) std::cerr << ' ' << name;
    std::cerr << '\n';
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    // A folder is read one level deep, and only its regular files are taken. Other arguments are
    // added as they are and fail at opening if unreadable.
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(argv[i]);
    }
  }
  // The whole list is sorted, so files from different arguments run in path order, not argument
  // order.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "no inputs\n";
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << file << '\n';
      return 2;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::cerr << "input " << file.filename().string() << " (" << bytes.size() << " bytes)\n";
    // The target's return value is not checked.
    target->second(bytes.data(), bytes.size());
  }
  std::cerr << files.size() << " inputs passed\n";
  return 0;
}
