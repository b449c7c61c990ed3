#pragma once
// The product's error category "tvx_errors" and the throwing helpers for
// system errors with a code.

#include <string>
#include <system_error>

namespace Velqa {
namespace TarvexSdk::TvxErrors {

class TvxCategory final : public std::error_category {
 public:
  // The one process-wide instance; codes of this category refer to it.
  static const TvxCategory& Instance();

  const char* name() const noexcept override;
  // The table text (or "Unknown tarvex error occurred"), ", code: " and the code.
  std::string message(int code) const override;

 private:
  TvxCategory() = default;
};

}  // namespace TarvexSdk::TvxErrors

// "Service not available": a service or library the request needs is missing.
inline constexpr int kTvxServiceNotAvailable = 0x2110001;

// Throw std::system_error whose text is "<message> | Error code = <code>".
[[noreturn]] void ThrowTvxError(const std::string& message, int code);
[[noreturn]] void ThrowSystemErrorWithCode(const std::string& message, const std::error_category& category, int code);

}  // namespace Velqa
