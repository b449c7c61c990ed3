#pragma once
// The exception of a failed code-page conversion: the Windows error of the
// failed call and a message that quotes the input bytes and the direction.

#include <string>
#include <system_error>
#include <variant>

#include "platform/core/win_types.h"

namespace Velqa {

class ConversionException : public std::system_error {
 public:
  // A narrow input is UTF-8 (converted to UTF-16), a wide input the reverse.
  using Input = std::variant<std::string, std::wstring>;

  ConversionException(const std::string& message, const Input& input, DWORD error);

  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

}  // namespace Velqa
