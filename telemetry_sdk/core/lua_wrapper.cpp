/*
 * Runs the settings script in its own Lua state and reads its answers into C++ settings.
 * MakeLuaState must succeed first: it runs the script, then publishes the Category and Subcategory
 * name tables. Before that, GetSettings yields an empty map and GetRemoteSettings yields the
 * defaults. Each read calls a global script function through CallProtected, which runs a C
 * function under lua_pcall with a pointer to the C++ result and turns any Lua error into a
 * LuaException. Names given as strings map to numbers through the two tables here. An entry is
 * kept only when Valid finds every field set.
 */
#include "telemetry_sdk/core/lua_wrapper.h"

#include <lua.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

// Each name's index is its category number, from None 0 to Internal 6.
constexpr std::array<const char*, 7> kCategoryNames = {"None",       "Firewall", "CrashDump", "Antivirus",
                                                       "Statistics", "Reports",  "Internal"};

struct NamedNumber {
  const char* name;
  int number;
};
// Subcategory numbers restart for each category, so names share numbers: FirewallPortscans,
// DumpApplication and AntivirusAMSI are all 1.
constexpr NamedNumber kSubcategories[] = {
    {"None", 0},          {"FirewallPortscans", 1},   {"FirewallTrafficStats", 2}, {"FirewallExe", 3},
    {"DumpApplication", 1}, {"DumpDrivers", 2},       {"AntivirusAMSI", 1},        {"AntivirusCleanExe", 2},
    {"AntivirusWardelExe", 3}, {"StatisticsAntivirus", 1}, {"StatisticsFirewall", 2}, {"StatisticsAMSI", 3},
    {"ReportsError", 1},  {"ReportsWarning", 2},      {"InternalTest", 1},
};

// The field's integer value; false for anything else (a fraction included), which leaves the marker.
bool IntegerField(lua_State* state, int table, const char* name, lua_Integer& value) {
  lua_getfield(state, table, name);
  int isInteger = 0;
  // Only a real number is read, so a numeric string such as "5" is not converted, and 2.5 leaves
  // isInteger at 0.
  if (lua_type(state, -1) == LUA_TNUMBER) value = lua_tointegerx(state, -1, &isInteger);
  lua_pop(state, 1);
  return isInteger != 0;
}

// 0 for a name not in the list.
std::uint8_t NamedField(lua_State* state, int table, const char* name, bool category) {
  lua_getfield(state, table, name);
  std::uint8_t result = 0;
  if (lua_type(state, -1) == LUA_TNUMBER) {
    int isInteger = 0;
    const lua_Integer number = lua_tointegerx(state, -1, &isInteger);
    // A fraction leaves the result 0.
    if (isInteger) result = static_cast<std::uint8_t>(number);
  } else if (lua_type(state, -1) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* text = lua_tolstring(state, -1, &length);
    const std::string_view given(text, length);
    // An unknown name keeps 0, which Valid rejects.
    if (category) {
      for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
        if (given == kCategoryNames[i]) result = static_cast<std::uint8_t>(i);
    } else {
      for (const NamedNumber& entry : kSubcategories)
        if (given == entry.name) result = static_cast<std::uint8_t>(entry.number);
    }
  }
  lua_pop(state, 1);
  return result;
}

CategorySettings ReadEntry(lua_State* state, int table) {
  CategorySettings entry;
  entry.category = NamedField(state, table, "category", true);
  entry.subcategory = NamedField(state, table, "subcategory", false);
  lua_Integer value = 0;
  // Each field that is absent or not an integer keeps its unset marker, which makes Valid fail.
  if (IntegerField(state, table, "sampling", value)) entry.sampling = static_cast<std::uint16_t>(value);
  if (IntegerField(state, table, "maxReportsPerDay", value)) entry.maxReportsPerDay = static_cast<std::uint32_t>(value);
  if (IntegerField(state, table, "sendIntervalSec", value)) entry.sendIntervalSec = static_cast<std::uint32_t>(value);
  if (IntegerField(state, table, "maxReportSize", value)) entry.maxReportSize = static_cast<std::uint64_t>(value);
  if (IntegerField(state, table, "newerThanHours", value)) entry.newerThanHours = static_cast<std::uint16_t>(value);
  return entry;
}

// Run by lua_pcall with the map as light user data.
int ReadSettings(lua_State* state) {
  auto* settings = static_cast<SettingsMap*>(lua_touserdata(state, 1));
  // The user data is dropped once read, so the called function's table lands at index 1.
  lua_settop(state, 0);
  if (lua_getglobal(state, "GetSettings") != LUA_TFUNCTION) return 0;
  lua_call(state, 0, 1);
  if (!lua_istable(state, 1)) return 0;
  // The length is taken again on each pass, through __len when the table has one.
  for (lua_Integer i = 1; i <= luaL_len(state, 1); ++i) {
    lua_geti(state, 1, i);
    if (lua_istable(state, -1)) {
      // Passes the element's absolute index, because ReadEntry pushes further values and -1 would
      // shift.
      const CategorySettings entry = ReadEntry(state, lua_gettop(state));
      // A later entry with the same category and subcategory replaces an earlier one.
      if (entry.Valid()) {
        (*settings)[ReportKey{entry.category, entry.subcategory}] = entry;
      } else {
        LogMessage(L"[e] [Lua] Failed to load invalid settings from rdf category = %u, subcategory = %u",
                   unsigned{entry.category}, unsigned{entry.subcategory});
      }
    }
    // Pops the element, non-tables included, leaving only the table on the stack.
    lua_pop(state, 1);
  }
  return 0;
}

int ReadRemoteSettings(lua_State* state) {
  auto* limits = static_cast<std::uint64_t*>(lua_touserdata(state, 1));
  lua_settop(state, 0);
  if (lua_getglobal(state, "GetRemoteSettings") != LUA_TFUNCTION) return 0;
  lua_call(state, 0, 1);
  if (!lua_istable(state, 1)) return 0;
  // The order matches the limits array: per category, total count, then total bytes. Missing or
  // non-integer fields keep the caller's values.
  const char* names[] = {"maxPendingReportsPerCategory", "maxTotalPendingReports", "maxTotalPendingSizeBytes"};
  for (int i = 0; i < 3; ++i) {
    lua_Integer value = 0;
    if (IntegerField(state, 1, names[i], value)) limits[i] = static_cast<std::uint64_t>(value);
  }
  return 0;
}

int SetNameTables(lua_State* state) {
  // Category maps each name to its kCategoryNames index; Subcategory maps each kSubcategories
  // name, None included, to its number.
  lua_createtable(state, 0, static_cast<int>(kCategoryNames.size()));
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    lua_pushinteger(state, static_cast<lua_Integer>(i));
    lua_setfield(state, -2, kCategoryNames[i]);
  }
  lua_setglobal(state, "Category");
  lua_createtable(state, 0, static_cast<int>(std::size(kSubcategories)));
  for (const NamedNumber& entry : kSubcategories) {
    lua_pushinteger(state, entry.number);
    lua_setfield(state, -2, entry.name);
  }
  lua_setglobal(state, "Subcategory");
  return 0;
}

// Runs the function protected; a failure throws with Lua's error text.
void CallProtected(lua_State* state, lua_CFunction function, void* argument) {
  lua_pushcfunction(state, function);
  lua_pushlightuserdata(state, argument);
  const int status = lua_pcall(state, 1, 0, 0);
  if (status == LUA_OK) return;
  // The text is copied before the stack is cleared, since clearing it lets Lua collect the string.
  const char* text = lua_tostring(state, -1);
  const std::string message = text ? text : "missing error";
  lua_settop(state, 0);
  throw LuaException(message);
}

}  // namespace

bool CategorySettings::Valid() const {
  // Compares with a default entry, so an explicit value equal to a marker, such as sampling 65535,
  // counts as unset. Category 2 with subcategory 4 fails the range test.
  const CategorySettings unset;
  return category >= 1 && category <= 6 && subcategory >= 1 && subcategory <= 3 && sampling != unset.sampling &&
         maxReportsPerDay != unset.maxReportsPerDay && sendIntervalSec != unset.sendIntervalSec &&
         maxReportSize != unset.maxReportSize && newerThanHours != unset.newerThanHours;
}

void* LuaAllocate(void*, void* block, std::size_t, std::size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  // With a null block realloc allocates, which serves Lua's first request for each block.
  return std::realloc(block, newSize);
}

int LuaWrapper::MakeLuaState() {
  lua_State* state = lua_newstate(LuaAllocate, this);
  if (!state) return 5;
  // Owns the state from here, so every early return closes it. m_state takes it only after full
  // success and otherwise keeps the old state.
  std::shared_ptr<lua_State> owner(state, lua_close);
  luaL_openlibs(state);
  // Mode bt accepts both source text and precompiled chunks.
  int status = luaL_loadbufferx(state, reinterpret_cast<const char*>(m_script.data()), m_script.size(), "tamlox", "bt");
  if (status == LUA_OK) status = lua_pcall(state, 0, 0, 0);
  // The main chunk may have given the globals a metatable that raises.
  if (status == LUA_OK) {
    lua_pushcfunction(state, SetNameTables);
    status = lua_pcall(state, 0, 0, 0);
  }
  if (status != LUA_OK) return status;
  // Clears anything the runs left on the stack.
  lua_settop(state, 0);
  m_state = std::move(owner);
  return 0;
}

void LuaWrapper::GetSettings(SettingsMap& settings) {
  // Cleared first, so without a state the map is empty, and after a LuaException it holds only the
  // entries read before the error.
  settings.clear();
  if (m_state) CallProtected(m_state.get(), ReadSettings, &settings);
}

void LuaWrapper::GetRemoteSettings(std::uint64_t& maxPendingReportsPerCategory, std::uint64_t& maxTotalPendingReports,
                                   std::uint64_t& maxTotalPendingSizeBytes) {
  std::uint64_t limits[3] = {kDefaultMaxPendingReportsPerCategory, kDefaultMaxTotalPendingReports,
                             kDefaultMaxTotalPendingSizeBytes};
  // Defaults go out first, so a missing state or a LuaException leaves the caller with defaults;
  // script values are copied only after a successful call.
  maxPendingReportsPerCategory = limits[0];
  maxTotalPendingReports = limits[1];
  maxTotalPendingSizeBytes = limits[2];
  if (!m_state) return;
  CallProtected(m_state.get(), ReadRemoteSettings, limits);
  maxPendingReportsPerCategory = limits[0];
  maxTotalPendingReports = limits[1];
  maxTotalPendingSizeBytes = limits[2];
}

}  // namespace Velqa::Telemetry
