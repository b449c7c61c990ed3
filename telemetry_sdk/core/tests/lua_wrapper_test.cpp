/*
 * Tests LuaWrapper, which runs a settings script and reads per-category settings and remote limits
 * from the functions it defines. MakeLuaState loads and runs the script and returns Lua's status.
 * Only after it returns 0 do GetSettings and GetRemoteSettings call the script's functions of the
 * same names. GetSettings fills a SettingsMap keyed by category and subcategory and logs the
 * entries it rejects. Lua errors raised while reading surface as LuaException, and the Category
 * and Subcategory name tables are globals the script's functions can use.
 */
#include "telemetry_sdk/core/lua_wrapper.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "telemetry_sdk/core/tests/example_settings.h"
#include "telemetry_sdk/core/tests/library_log.h"

namespace Velqa::Telemetry {
namespace {

// The wrapper takes raw bytes, so the same helper serves both source text and precompiled chunks.
LuaWrapper ScriptWrapper(const std::string& text) {
  return LuaWrapper(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(SettingsScript, EntriesAreReadByNameOrNumberAndInvalidOnesAreLogged) {
  Testing::LibraryLog log;
  LuaWrapper lua = ScriptWrapper(std::string("function GetSettings() return {") + Testing::kExampleSettingsEntries + R"(
        { category = Category.Antivirus, subcategory = Subcategory.AntivirusAMSI, sampling = 1, maxReportsPerDay = 1,
          sendIntervalSec = 1, maxReportSize = 1 },
        { category = 3, subcategory = 2, sampling = 65535, maxReportsPerDay = 1, sendIntervalSec = 1,
          maxReportSize = 1, newerThanHours = 1 },
        { category = 4, subcategory = 1, sampling = 1, maxReportsPerDay = 1, sendIntervalSec = 1,
          maxReportSize = 1, newerThanHours = 1 },
        "not a table",
        { category = 260, subcategory = 1, sampling = 65537, maxReportsPerDay = 2, sendIntervalSec = 2,
          maxReportSize = -2, newerThanHours = 2 },
        { category = 5, subcategory = 1, sampling = 1.5, maxReportsPerDay = 1, sendIntervalSec = 1,
          maxReportSize = 1, newerThanHours = 1 },
        { category = "Nowhere", subcategory = "None", sampling = 1, maxReportsPerDay = 1, sendIntervalSec = 1,
          maxReportSize = 1, newerThanHours = 1 },
      }
    end)");
  // The script must load and run first; its main chunk only defines GetSettings.
  ASSERT_EQ(lua.MakeLuaState(), 0);
  SettingsMap settings;
  lua.GetSettings(settings);
  // Of all entries only the keys {1,3}, {1,2} and {4,1} remain; the others are dropped.
  ASSERT_EQ(settings.size(), 3u);
  // These values come from the shared example entries in kExampleSettingsEntries.
  const CategorySettings& example = settings.at({1, 3});
  EXPECT_EQ(example.sampling, 100);
  EXPECT_EQ(example.maxReportsPerDay, 5u);
  EXPECT_EQ(example.sendIntervalSec, 60u);
  EXPECT_EQ(example.maxReportSize, 1000000u);
  EXPECT_EQ(example.newerThanHours, 48);
  // A maxReportsPerDay of 0 is kept as a value rather than rejected.
  EXPECT_EQ(settings.at({1, 2}).maxReportsPerDay, 0u);
  // The later of two entries for one key wins; numbers keep their low bits.
  const CategorySettings& later = settings.at({4, 1});
  // Category 260 keeps its low 8 bits (260 - 256 = 4) and sampling 65537 its low 16 bits (1), so
  // this entry replaces the earlier one at key {4,1}.
  EXPECT_EQ(later.sampling, 1);
  // A maxReportSize of -2, read as an unsigned 64-bit number, is ~1.
  EXPECT_EQ(later.maxReportSize, ~std::uint64_t{1});
  EXPECT_EQ(later.maxReportsPerDay, 2u);
  // Rejected entries are logged with their key: the Category.Antivirus entry without
  // newerThanHours as 3/1, the fractional sampling as 5/1, and names that do not exist as 0/0.
  for (const char* line : {"[e] [Lua] Failed to load invalid settings from rdf category = 3, subcategory = 1",
                           "[e] [Lua] Failed to load invalid settings from rdf category = 3, subcategory = 2",
                           "[e] [Lua] Failed to load invalid settings from rdf category = 5, subcategory = 1",
                           "[e] [Lua] Failed to load invalid settings from rdf category = 0, subcategory = 0"})
    EXPECT_TRUE(log.Contains(line)) << line;
}

TEST(SettingsScript, RemoteLimitsTakeNumbersAndKeepDefaults) {
  const struct {
    const char* script;
    std::uint64_t perCategory, total, size;
  } cases[] = {
      {"", 500, 5000, 1073741824},
      {"GetRemoteSettings = 5", 500, 5000, 1073741824},
      {"function GetRemoteSettings() return 7 end", 500, 5000, 1073741824},
      {"function GetRemoteSettings() return { maxPendingReportsPerCategory = 7, maxTotalPendingReports = '9',"
       " maxTotalPendingSizeBytes = 10 } end",
       7, 5000, 10},
  };
  // An empty script, a GetRemoteSettings that is not a function, and one that returns a non-table
  // all leave the defaults 500, 5000 and 1073741824; in the table only numbers count, so the
  // string '9' leaves total at 5000.
  for (const auto& c : cases) {
    LuaWrapper lua = ScriptWrapper(c.script);
    ASSERT_EQ(lua.MakeLuaState(), 0) << c.script;
    // Starting the outputs at 1 shows that the defaults are written even when the script gives
    // nothing.
    std::uint64_t perCategory = 1, total = 1, size = 1;
    lua.GetRemoteSettings(perCategory, total, size);
    EXPECT_EQ(perCategory, c.perCategory) << c.script;
    EXPECT_EQ(total, c.total) << c.script;
    EXPECT_EQ(size, c.size) << c.script;
    // None of these scripts defines GetSettings, yet the seeded map comes back empty, so
    // GetSettings clears it before reading.
    SettingsMap settings{{{1, 1}, {}}};
    lua.GetSettings(settings);
    EXPECT_TRUE(settings.empty());
  }
}

TEST(SettingsScript, ErrorsRaisedWhileReadingBecomeExceptions) {
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"function GetSettings() error('broken') end", "[string \"tamlox\"]:1: broken"},
      {"function GetSettings() error() end", "missing error"},
      {"function GetSettings() return setmetatable({}, { __len = function() error('no length') end }) end",
       "[string \"tamlox\"]:1: no length"},
      {"function GetSettings() return { setmetatable({}, { __index = function() error('no field') end }) } end",
       "[string \"tamlox\"]:1: no field"},
      {"function GetSettings() return setmetatable({}, { __len = function() return 'x' end }) end",
       "object length is not an integer"},
      {"setmetatable(_G, { __index = function(_, k) error('no ' .. k) end })", "[string \"tamlox\"]:1: no GetSettings"},
  };
  // Each script fails only while GetSettings reads it. A raised error keeps Lua's position prefix
  // with the chunk name tamlox, and error() without a value reads as "missing error". A __len that
  // returns a string gives Lua's own length message.
  for (const auto& c : cases) {
    LuaWrapper lua = ScriptWrapper(c.script);
    ASSERT_EQ(lua.MakeLuaState(), 0) << c.script;
    SettingsMap settings;
    try {
      lua.GetSettings(settings);
      // Reached only if GetSettings returned normally, which counts as a failure.
      ADD_FAILURE() << "no exception: " << c.script;
    } catch (const LuaException& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.script;
    }
  }
}

TEST(SettingsScript, AScriptThatDoesNotLoadOrRunReturnsLuasStatus) {
  const struct {
    std::string script;
    int status;
  } cases[] = {
      {"function (", 3},                                  // syntax
      {"error('at start')", 2},                           // run time
      {"setmetatable(_G, { __newindex = function() error('read only') end })", 2},  // the name tables cannot be set
      {std::string("\x1bLua\x54\x00garbage", 12), 3},    // a broken precompiled chunk
  };
  // Errors from setting the name tables after the chunk ran are reported with the same run-time
  // status 2 as the chunk's own errors.
  for (const auto& c : cases) EXPECT_EQ(ScriptWrapper(c.script).MakeLuaState(), c.status) << c.script;
}

TEST(SettingsScript, APrecompiledScriptRunsAndTheNameTablesAreGlobals) {
  // The functions see the name tables, which exist only after the main chunk ran.
  const std::string source =
      "assert(Category == nil)\n"
      "function GetRemoteSettings() return { maxTotalPendingReports = Subcategory.StatisticsAMSI + Category.Internal } end";
  // A separate state compiles the same source to bytecode, so both the text and its dump can be
  // fed to the wrapper.
  lua_State* compiler = luaL_newstate();
  ASSERT_EQ(luaL_loadstring(compiler, source.c_str()), LUA_OK);
  std::string dumped;
  lua_dump(
      compiler,
      [](lua_State*, const void* bytes, std::size_t size, void* out) {
        // The writer callback appends each block to the string; returning 0 lets lua_dump go on,
        // and strip 0 keeps the debug information.
        static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
        return 0;
      },
      &dumped, 0);
  lua_close(compiler);
  for (const std::string& script : {source, dumped}) {
    LuaWrapper lua = ScriptWrapper(script);
    ASSERT_EQ(lua.MakeLuaState(), 0);
    // The returned table holds only maxTotalPendingReports, so only b is checked, and both forms
    // must give 9.
    std::uint64_t a = 0, b = 0, c = 0;
    lua.GetRemoteSettings(a, b, c);
    EXPECT_EQ(b, 9u);
  }
}

}  // namespace
}  // namespace Velqa::Telemetry
