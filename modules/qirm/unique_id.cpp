/*
 * Gives the installation id: the first whitespace-delimited word of the file, or, when the file
 * yields no text or only blanks, 20 kernel random bytes as 40 lower-case hex digits written to the
 * file; no random source means an exception.
 */
#include "modules/qirm/unique_id.h"

#include <stdexcept>

#include "modules/support/files.h"
#include "platform/core/random.h"

namespace Standin {
namespace {

std::string NewId() {
  unsigned char bytes[20];
  if (!Platform::KernelRandom(bytes, sizeof(bytes))) throw std::runtime_error("no random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

}  // namespace

std::string ReadOrCreateUniqueId(const std::wstring& path) {
  if (const auto text = ReadWholeFile(path)) {
    const auto begin = text->find_first_not_of(" \t\r\n\v\f");
    // For "  ab12\nrest" begin is 2 and the word ends at the newline, giving "ab12"; with no
    // whitespace after the word, npos makes substr take the rest.
    if (begin != std::string::npos) return text->substr(begin, text->find_first_of(" \t\r\n\v\f", begin) - begin);
  }
  std::string id = NewId();
  WriteWholeFile(path, id);
  return id;
}

}  // namespace Standin
