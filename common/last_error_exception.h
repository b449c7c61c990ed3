#pragma once
// An exception that carries a Windows error number with its text.

#include <exception>
#include <string>

#include "platform/core/win_types.h"

namespace Velqa {

class last_error_exception : public std::exception {
 public:
  // Text: "<message>. Error=<error>".
  last_error_exception(const std::string& message, DWORD error);

  const char* what() const noexcept override { return m_text.c_str(); }
  DWORD error() const noexcept { return m_error; }

 private:
  std::string m_text;
  DWORD m_error;
};

// With the thread's last error, read before anything else happens.
[[noreturn]] void ThrowLastErrorException(const std::string& message);
[[noreturn]] void ThrowLastErrorException(const char* message);
[[noreturn]] void ThrowLastErrorException(DWORD error, const std::string& message);

}  // namespace Velqa
