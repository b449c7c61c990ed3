#pragma once
// The message of the exception an action throws, for tests of error texts.

#include <exception>
#include <functional>
#include <string>

namespace Velqa::Testing {

// Empty when the action throws nothing.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace Velqa::Testing
