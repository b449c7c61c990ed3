/*
 * Backs the "tvx_errors" std::error_category with a fixed table from code to text, and offers
 * helpers that throw std::system_error with a code. The category lives as one static object that
 * every error_code of this kind refers to. message() looks the code up and always appends the
 * number. ThrowTvxError is ThrowSystemErrorWithCode bound to this category, and the thrown text
 * joins the caller's message with the code.
 */
#include "common/tvx_category.h"

#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

namespace Velqa {
namespace TarvexSdk::TvxErrors {
namespace {

// Filled during static initialisation and only read afterwards.
const std::unordered_map<int, const char*> kTexts = {
    {0, "Success"},
    {40000, "Invalid argument"},
    {40005, "Missing SHA2 support"},
    {40006, "Failed NetProtection init"},
    {40007, "Failed RTP init"},
    {40008, "Failed TVX services register"},
    {40009, "Unknown exception"},
    {40010, "Failed to load quarantine"},
    {40011, "Failed to load RTP"},
    {40012, "Failed to load remediation"},
    {40013, "Failed to load NetProtection"},
    {40014, "Failed to load AMSI"},
    {40015, "Called process crashed"},
    {40016, "Inappropriate uninstall run"},
    {40017, "WinApi error"},
    {40018, "Unhandled exception"},
    {40019, "Unexpected service state"},
    {40020, "Register service error"},
    {40021, "Not supported Windows version"},
    {40022, "Unhandled exception check parameters"},
    {40023, "Unhandled exception prepare install"},
    {40024, "Unhandled exception install"},
    {40032, "Invalid proxy settings"},
    {40033, "RTP service not available"},
    {40034, "RTP permanent disabled"},
    {40035, "This operation was blocked because Tvx is updating. Try again later"},
    {40037, "Invalid default update server URL"},
    {40038, "Configured YOC app is invalid"},
    {40039, "Failed to load core sdk"},
    {40040, "Invalid unique id"},
    {40041, "Wardel permanent disabled"},
    {20001, "YOC app was configured but not found"},
    {0x2100001, "File not found"},
    {0x2100002, "Path not found"},
    {0x2100003, "File already exists"},
    {0x2100004, "Bad header format"},
    {0x2100005, "General exception"},
    {0x2100006, "Not initialized"},
    {0x2100008, "Callback already registered"},
    {0x2100009, "Junction or sym link is not supported for this operation"},
    {0x2110001, "Service not available"},
};

}  // namespace

// std::error_category compares by address, so codes match this category only through this single
// object. Its first use initialises it exactly once, even when several threads reach it together.
const TvxCategory& TvxCategory::Instance() {
  static const TvxCategory category;
  return category;
}

const char* TvxCategory::name() const noexcept { return "tvx_errors"; }

// Unknown codes still get their number: 40009 gives "Unknown exception, code: 40009", and 12345
// gives "Unknown tarvex error occurred, code: 12345".
std::string TvxCategory::message(int code) const {
  const auto it = kTexts.find(code);
  return fmt::format("{}, code: {}", it != kTexts.end() ? it->second : "Unknown tarvex error occurred", code);
}

}  // namespace TarvexSdk::TvxErrors

void ThrowTvxError(const std::string& message, int code) {
  ThrowSystemErrorWithCode(message, TarvexSdk::TvxErrors::TvxCategory::Instance(), code);
}

void ThrowSystemErrorWithCode(const std::string& message, const std::error_category& category, int code) {
  // The code is printed as unsigned, so -1 appears as 4294967295 and 0x2110001 as 34668545. The
  // error_code itself keeps the signed value.
  throw std::system_error(code, category, fmt::format("{} | Error code = {}", message, static_cast<std::uint32_t>(code)));
}

}  // namespace Velqa
