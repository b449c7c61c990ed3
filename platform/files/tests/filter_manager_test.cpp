/*
 * Tests the filter-manager enumeration API against a stored model of loaded filters, and the
 * fltmc.exe command that changes that model. WriteLoadedFilters stores a list of filters and
 * LoadedFilters reads it back. EnumerateFilters walks the list through FilterFindFirst and
 * FilterFindNext and decodes each returned record with Decode. Each test starts from a fresh
 * TempSystemRoot, so no stored model carries over from one test to the next.
 */
#include "platform/files/filter_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/processes/process.h"
#include "platform/testing/temp_root.h"

using Platform::FilterManager::Filter;
using Platform::Testing::TempSystemRoot;

namespace {

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kNoMoreItems = static_cast<HRESULT>(0x80070103);

// What one record says, read back through its offsets and lengths.
struct SeenFilter {
  ULONG flags;
  std::u16string name;
  std::u16string altitude;
  ULONG frameId;
  ULONG instances;
};

// The buffer holds exactly one record, so NextEntryOffset must be 0. The header is copied out with
// memcpy rather than cast, because a vector of bytes gives no alignment guarantee. Offsets are
// counted from the buffer start and lengths are in bytes, so "onaccess1" comes back as length 18
// and becomes 9 UTF-16 units.
SeenFilter Decode(const std::vector<unsigned char>& buffer) {
  FILTER_AGGREGATE_STANDARD_INFORMATION info{};
  std::memcpy(&info, buffer.data(), sizeof info);
  EXPECT_EQ(info.NextEntryOffset, 0u);
  const auto text = [&](USHORT offset, USHORT length) {
    EXPECT_LE(size_t{offset} + length, buffer.size());
    std::u16string units(length / 2, u'\0');
    std::memcpy(units.data(), buffer.data() + offset, length);
    return units;
  };
  // The union member to read depends on the flag. Anything not marked legacy is decoded as a
  // minifilter.
  if (info.Flags == FLTFL_ASI_IS_LEGACYFILTER) {
    const auto& legacy = info.Type.LegacyFilter;
    return {info.Flags, text(legacy.FilterNameBufferOffset, legacy.FilterNameLength),
            text(legacy.FilterAltitudeBufferOffset, legacy.FilterAltitudeLength), 0, 0};
  }
  const auto& mini = info.Type.MiniFilter;
  return {info.Flags, text(mini.FilterNameBufferOffset, mini.FilterNameLength),
          text(mini.FilterAltitudeBufferOffset, mini.FilterAltitudeLength), mini.FrameID,
          mini.NumberOfInstances};
}

// Every entry as a caller reads them: a size query, then the entry, each time.
std::vector<SeenFilter> EnumerateFilters() {
  std::vector<SeenFilter> seen;
  DWORD size = 0;
  HANDLE find = INVALID_HANDLE_VALUE;
  // The first call passes no buffer, so it only reports the needed size. It fails straight away
  // with no-more-items when no filter is loaded.
  HRESULT result = FilterFindFirst(FilterAggregateStandardInformation, nullptr, 0, &size, &find);
  if (result == kNoMoreItems) return seen;
  EXPECT_EQ(result, kInsufficientBuffer);
  EXPECT_GE(size, sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION));
  std::vector<unsigned char> buffer(size);
  EXPECT_EQ(FilterFindFirst(FilterAggregateStandardInformation, buffer.data(), size, &size, &find), S_OK);
  for (;;) {
    seen.push_back(Decode(buffer));
    // Each step asks for the next size with an empty buffer first. Any result other than
    // insufficient-buffer ends the loop, and after the last entry that result must be
    // no-more-items.
    result = FilterFindNext(find, FilterAggregateStandardInformation, nullptr, 0, &size);
    if (result != kInsufficientBuffer) break;
    buffer.assign(size, 0);
    // One byte short still does not move the enumeration on.
    EXPECT_EQ(FilterFindNext(find, FilterAggregateStandardInformation, buffer.data(), size - 1, &size),
              kInsufficientBuffer);
    EXPECT_EQ(FilterFindNext(find, FilterAggregateStandardInformation, buffer.data(), size, &size), S_OK);
  }
  EXPECT_EQ(result, kNoMoreItems);
  EXPECT_EQ(FilterFindClose(find), S_OK);
  return seen;
}

// Covers a minifilter, a legacy filter with an empty altitude, a name holding a lone high
// surrogate, and a name that starts with a character outside the basic plane, which is stored as a
// surrogate pair.
const std::vector<Filter> kFilters = {
    {u"onaccess1", u"328010", 0, 3, false},
    {u"LegacyOne", u"", 0, 0, true},
    {std::u16string{u'a', char16_t(0xD800)}, u"45000.5", 1, 1, false},
    {u"\U0001F600wide", u"1", 2, 0, false},
};

// Each record must match its input entry at the same index, so the order written is the order
// enumerated.
TEST(FilterManager, EntriesComeBackInTheDocumentedLayoutInLoadOrder) {
  TempSystemRoot root;
  ASSERT_TRUE(Platform::FilterManager::WriteLoadedFilters(kFilters));
  const auto seen = EnumerateFilters();
  ASSERT_EQ(seen.size(), kFilters.size());
  for (size_t i = 0; i < kFilters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].flags, kFilters[i].legacy ? FLTFL_ASI_IS_LEGACYFILTER : FLTFL_ASI_IS_MINIFILTER);
    EXPECT_EQ(seen[i].name, kFilters[i].name);
    EXPECT_EQ(seen[i].altitude, kFilters[i].altitude);
    EXPECT_EQ(seen[i].frameId, kFilters[i].frameId);
    EXPECT_EQ(seen[i].instances, kFilters[i].instances);
  }
  // Pins the header size so that the record layout callers rely on cannot drift.
  EXPECT_EQ(sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION), 28u);
}

TEST(FilterManager, NoModelOrGarbageMeansNoFilters) {
  TempSystemRoot root;
  EXPECT_TRUE(EnumerateFilters().empty());
  // Each content below is unusable: an empty file, an array where an object is expected, a
  // non-array "filters" value, and an array of non-objects. Each must read as no filters, and the
  // find handle must be left untouched.
  std::filesystem::create_directories(root.Path() / "fltmgr");
  for (const char* content : {"", "[]", "{\"filters\": 5}", "{\"filters\": [1, \"x\", null]}"}) {
    std::ofstream(root.Path() / "fltmgr" / "filters.json", std::ios::trunc) << content;
    DWORD size = 0;
    HANDLE find = INVALID_HANDLE_VALUE;
    EXPECT_EQ(FilterFindFirst(FilterAggregateStandardInformation, nullptr, 0, &size, &find), kNoMoreItems)
        << content;
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  }
}

// fltmc.exe as the product runs it: from the system folder, its full exit code
// read back through the process handle.
DWORD RunFltmc(const std::wstring& arguments) {
  // CreateProcessW may write into its command line, so a mutable std::wstring buffer is passed
  // rather than a literal.
  std::wstring commandLine = L"\"C:\\Windows\\System32\\fltmc.exe\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0xDEAD;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  // Both handles that CreateProcessW returns are closed, so repeated runs leak nothing.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

TEST(FilterManager, FltmcUnloadRemovesOneFilterAndReportsTheRest) {
  TempSystemRoot root;
  ASSERT_TRUE(Platform::FilterManager::WriteLoadedFilters(kFilters));
  // The upper-case name removes "onaccess1", so name matching is case-insensitive.
  EXPECT_EQ(RunFltmc(L"unload ONACCESS1"), 0u);
  // The three remaining filters keep their original relative order.
  auto left = Platform::FilterManager::LoadedFilters();
  ASSERT_EQ(left.size(), kFilters.size() - 1);
  EXPECT_EQ(left[0].name, u"LegacyOne");
  // The name that is no valid UTF-16 survives the rewrite unit for unit.
  EXPECT_EQ(left[1].name, kFilters[2].name);
  EXPECT_EQ(left[2].name, kFilters[3].name);

  const struct {
    const wchar_t* arguments;
    DWORD code;
  } cases[] = {
      {L"unload onaccess1", 0x801F0013},
      {L"unload", 87},
      {L"load onaccess1", 87},
      {L"unload LegacyOne extra", 87},
  };
  for (const auto& c : cases) EXPECT_EQ(RunFltmc(c.arguments), c.code) << c.arguments;
  // None of the failing commands may change the stored list.
  EXPECT_EQ(Platform::FilterManager::LoadedFilters().size(), kFilters.size() - 1);
}

}  // namespace
