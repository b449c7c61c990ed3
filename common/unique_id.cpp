/*
 * Makes and checks installation ids. A new id joins one GUID text with the first eight characters
 * of a second and then drops the hyphens. The check accepts exactly 40 hexadecimal digits, or a
 * text that begins with the test marker, which is kept under a mutex.
 */
#include "common/unique_id.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/guid_formatter.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/random.h"

namespace Velqa {
namespace {

constexpr std::size_t kIdLength = 40;
constexpr std::size_t kMarkerLength = 13;

std::mutex g_markerMutex;
std::string g_marker;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string CreateGuidText() {
  GUID guid{};
  const HRESULT result = CoCreateGuid(&guid);
  if (FAILED(result)) throw std::system_error(result, Platform::Win32Category(), "Failed to create GUID");
  return fmt::format("{:n}", guid);
}

std::string CreateUniqueId() {
  const std::string first = CreateGuidText();
  const std::string second = CreateGuidText();
  // With 36-character GUID texts holding four hyphens, 36 + 8 = 44 characters shrink to the 40
  // that the check expects.
  std::string id = first + second.substr(0, 8);
  ReplaceAll(id, "-", "");
  return id;
}

bool IsValidUniqueId(const std::string& id) {
  if (id.size() > kIdLength) return false;
  {
    std::lock_guard lock(g_markerMutex);
    if (g_marker.size() == kMarkerLength && StartsWith(id, g_marker)) return true;
  }
  if (id.size() != kIdLength) return false;
  for (char c : id)
    if (!IsHexDigit(c)) return false;
  return true;
}

void SetUniqueIdTestMarker(const std::string& marker) {
  std::lock_guard lock(g_markerMutex);
  g_marker = marker;
}

}  // namespace Velqa
