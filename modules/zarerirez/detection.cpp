#include "modules/zarerirez/detection.h"

#include "modules/support/tables.h"

namespace Standin {
namespace {

// Kept in two halves so this source file is not itself taken for the test file.
constexpr std::string_view kTestFileHead = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
constexpr std::string_view kTestFileTail = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The test file's definition: the 68 characters at the start, followed by at most
// 60 bytes of white space.
bool IsTestFile(std::string_view content) {
  if (content.size() > 128 || content.size() < kTestFileHead.size() + kTestFileTail.size()) return false;
  if (content.substr(0, kTestFileHead.size()) != kTestFileHead ||
      content.substr(kTestFileHead.size(), kTestFileTail.size()) != kTestFileTail)
    return false;
  for (const char c : content.substr(kTestFileHead.size() + kTestFileTail.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\x1a') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Detect(std::string_view content) {
  if (IsTestFile(content)) return std::string(kTestFileName);
  const std::string hash = Sha256Hex(content.data(), content.size());
  for (const auto& line : ReadTable(L"signatures.txt")) {
    if (ToLowerAscii(line.word) == hash) return line.rest.empty() ? line.word : line.rest;
  }
  return std::nullopt;
}

}  // namespace Standin
