#include "modules/support/call.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "modules/support/files.h"
#include "platform/core/system_root.h"

namespace Standin {
namespace {

// dladdr on a function of this library gives the file the library was loaded from, and its parent
// is the folder; the result is empty when either step fails.
std::wstring FindOwnFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&FindOwnFolder), &info) || !info.dli_fname) return {};
  std::error_code error;
  const auto path = std::filesystem::absolute(info.dli_fname, error);
  return error ? std::wstring() : Platform::ToWindowsPath(path.parent_path());
}

// Escapes in JSON style so that a text with quotes, backslashes or line breaks stays on one
// journal line; e.g. a"b followed by a newline becomes "a\"b\n".
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned char>(c));
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

}  // namespace

const std::wstring& OwnFolder() {
  // The function-local static is resolved once, with thread-safe initialisation; an empty result
  // stays empty for the life of the library.
  static const std::wstring folder = FindOwnFolder();
  return folder;
}

std::string Arg(std::uint64_t number) { return std::to_string(number); }

std::string ArgText(const char* text) { return text ? Quote(text) : "null"; }

std::string ArgProxy(const char* text) { return text ? Quote(MaskProxyPassword(text)) : "null"; }

// Only null or non-null is written, so journal lines do not depend on addresses.
std::string ArgPointer(const void* pointer) { return pointer ? "object" : "null"; }

std::string MaskProxyPassword(std::string_view proxy) {
  // The credentials end at the last "@"; user name and password are
  // percent-encoded, so neither holds a raw "@" or ":".
  const auto at = proxy.rfind('@');
  // Without an "@" the proxy has no credentials to mask.
  if (at == std::string_view::npos) return std::string(proxy);
  const auto colon = proxy.substr(0, at).find(':');
  // A user name without a password is kept as it is.
  if (colon == std::string_view::npos) return std::string(proxy);
  // Example: "u:p@h:1" gives at=3 and colon=1, so the result is "u:" + "***" + "@h:1" =
  // "u:***@h:1".
  return std::string(proxy.substr(0, colon + 1)) + "***" + std::string(proxy.substr(at));
}

Call::Call(std::string_view module, std::string_view name, std::initializer_list<std::string> args)
    : m_control(ReadControl(OwnFolder())) {
  m_forced = m_control->Find(module, name);
  if (m_control->journal) {
    std::string line(module);
    line += ' ';
    line += name;
    for (const auto& arg : args) line += ' ' + arg;
    line += '\n';
    AppendToFile(Join(OwnFolder(), L"standin-journal.txt"), line);
  }
  if (m_forced && m_forced->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_forced->delayMs));
}

// A status is forced only when one is set; "missing" or a delay alone leave the normal answer.
std::uint32_t Call::Status(std::uint32_t normal) const { return Forces() ? *m_forced->status : normal; }

std::uint32_t Call::OptionStatus(std::uint32_t normal, std::uint32_t optionId) const {
  // Example: with a forced optionId 5 and status 7, option 3 gets the normal answer and option 5
  // gets 7; without an optionId, every option gets 7.
  if (Forces() && m_forced->optionId && *m_forced->optionId != optionId) return normal;
  return Status(normal);
}

}  // namespace Standin
