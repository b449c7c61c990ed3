#pragma once
// The telemetry settings script's Lua state: the one place that binds Lua.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "telemetry_sdk/core/transfer_indicator.h"

struct lua_State;

namespace Velqa::Telemetry {

// Limits of one kind of report; the unset markers are what a script left out.
struct CategorySettings {
  std::uint8_t category = 0;
  std::uint8_t subcategory = 0;
  std::uint16_t sampling = std::numeric_limits<std::uint16_t>::max();
  std::uint32_t maxReportsPerDay = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t sendIntervalSec = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t maxReportSize = std::numeric_limits<std::uint64_t>::max();
  std::uint16_t newerThanHours = std::numeric_limits<std::uint16_t>::max();

  bool Valid() const;
};

using SettingsMap = std::map<ReportKey, CategorySettings>;

inline constexpr std::uint64_t kDefaultMaxPendingReportsPerCategory = 500;
inline constexpr std::uint64_t kDefaultMaxTotalPendingReports = 5000;
inline constexpr std::uint64_t kDefaultMaxTotalPendingSizeBytes = 1073741824;

// A script function that failed, with Lua's error text ("missing error" without one).
class LuaException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state's allocator: size 0 frees; a failed resize keeps the old block.
void* LuaAllocate(void* userData, void* block, std::size_t oldSize, std::size_t newSize);

class LuaWrapper {
 public:
  explicit LuaWrapper(std::vector<std::uint8_t> script) : m_script(std::move(script)) {}

  // Runs the script's main chunk (text or precompiled) in a state with every
  // standard library, then sets the Category and Subcategory tables. 0, or 5
  // when no state could be made, or Lua's status of the load or the run.
  int MakeLuaState();
  // Every read of the script's answers runs protected: a field read, a length
  // or a metamethod may raise, which unprotected would end the process.
  void GetSettings(SettingsMap& settings);
  void GetRemoteSettings(std::uint64_t& maxPendingReportsPerCategory, std::uint64_t& maxTotalPendingReports,
                         std::uint64_t& maxTotalPendingSizeBytes);

 private:
  std::vector<std::uint8_t> m_script;
  std::shared_ptr<lua_State> m_state;
};

}  // namespace Velqa::Telemetry
