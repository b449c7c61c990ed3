/*
 * Builds exceptions that pair a message with a Windows error code; the code is kept apart for
 * callers and also written into the text.
 */
#include "common/last_error_exception.h"

#include <fmt/format.h>

#include "platform/core/last_error.h"

namespace Velqa {

last_error_exception::last_error_exception(const std::string& message, DWORD error)
    : m_text(fmt::format("{}. Error={}", message, error)), m_error(error) {}

void ThrowLastErrorException(const std::string& message) {
  const DWORD error = GetLastError();
  throw last_error_exception(message, error);
}

void ThrowLastErrorException(const char* message) {
  const DWORD error = GetLastError();
  // A null message gives the text ". Error=<error>".
  throw last_error_exception(message ? message : "", error);
}

void ThrowLastErrorException(DWORD error, const std::string& message) { throw last_error_exception(message, error); }

}  // namespace Velqa
