#pragma once
// Files of the test machines, read and laid out as the update tests compare them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/core/system_root.h"

namespace Velqa::Tarvex::UpdateTesting {

inline std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `folder` with its content, by relative path.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[std::filesystem::relative(entry.path(), folder).string()] = Read(entry.path());
  return files;
}

inline std::filesystem::path Host(const std::wstring& windowsPath) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(windowsPath, host));
  return host;
}

}  // namespace Velqa::Tarvex::UpdateTesting
