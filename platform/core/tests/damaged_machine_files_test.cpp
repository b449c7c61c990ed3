// Machine files any process or operator may have damaged: a value of another
// shape reads like a missing file, a damaged entry is skipped, and nothing throws.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/machine_file.h"
#include "platform/elam/early_launch.h"
#include "platform/processes/code_integrity.h"
#include "platform/registry/registry.h"
#include "platform/services/service_database.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_trace.h"
#include "platform/wsc/security_center.h"

namespace {

namespace Db = Platform::ServiceDatabase;
namespace Wsc = Platform::SecurityCenter;
using Platform::Testing::TempSystemRoot;

// The same GUID twice, in binary and as braced upper-case text; the text forms the names of the
// session and log files planted below.
const GUID kControl{0x5a5a5a5a, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
constexpr char kControlText[] = "{5A5A5A5A-1234-5678-9ABC-DEF012345678}";

// Creates any missing folders, then replaces the whole file with the exact bytes given. This
// plants damaged content under a temporary root before a reader runs.
void WriteMachineFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> ProductNames() {
  std::vector<std::string> names;
  for (const auto& product : Wsc::Products()) names.push_back(product.name);
  return names;
}

// Trace control callback that only counts the requests it receives, in the int that the context
// points to. A count of 0 after registration shows that no session enabled the provider.
ULONG WINAPI CountRequests(WMIDPREQUESTCODE, PVOID context, ULONG* size, PVOID) {
  ++*static_cast<int*>(context);
  *size = 0;
  return ERROR_SUCCESS;
}

// One reader of the machine: its file, contents that damage it, and what a
// reader must still do with each of them.
struct Reader {
  // Label used in the trace output of each case.
  const char* name;
  // Path relative to the system root.
  std::string file;
  // Each of these contents is written on its own into a fresh root before check runs.
  std::vector<std::string> damaged;
  std::function<void(const TempSystemRoot&)> check;
};

// Built once and shared by every test that walks the readers.
const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"Security Center products",
       "wsc/products.json",
       {"1", "[]", "\"x\"", R"({"products":5})", R"({"products":[5,[],{"name":[]},{"name":7},{"state":"paused"}]})"},
       [](const TempSystemRoot&) {
         // The damaged file lists no products, yet registering, pausing and unregistering still
         // work against it.
         EXPECT_TRUE(ProductNames().empty());
         ASSERT_TRUE(Wsc::RegisterProduct({"Tarvex", "C:\\repair.exe", 1, Wsc::ProductState::Reporting}));
         EXPECT_TRUE(Wsc::SetProductState("Tarvex", Wsc::ProductState::Paused));
         const auto products = Wsc::Products();
         ASSERT_EQ(ProductNames(), std::vector<std::string>{"Tarvex"});
         EXPECT_EQ(products[0].state, Wsc::ProductState::Paused);
         EXPECT_TRUE(Wsc::UnregisterProduct("Tarvex"));
         EXPECT_TRUE(ProductNames().empty());
       }},
      {"early-launch drivers",
       "elam/drivers.json",
       {"1", "[]", R"({"drivers":{"path":"x","value":1}})", R"({"drivers":[{"path":"x","value":-1}]})",
        R"({"drivers":[{"path":"x","value":"1"}]})", R"({"drivers":[{"path":"x","value":4294967296}]})",
        R"({"drivers":[5,[],{"path":5,"value":1},{"value":1},{"path":"x"}]})"},
       [](const TempSystemRoot& root) {
         // A value of -1, a value in quotes, and 4294967296 (2^32) are all damaged values, as is
         // any entry missing its path or its value. Installing a driver afterwards still records
         // exactly one driver.
         EXPECT_TRUE(Platform::EarlyLaunch::InstalledDrivers().empty());
         std::ofstream(root.DriveC() / "elam.sys") << "driver";
         ASSERT_TRUE(Platform::EarlyLaunch::InstallDriver("C:\\elam.sys", 7));
         const auto drivers = Platform::EarlyLaunch::InstalledDrivers();
         ASSERT_EQ(drivers.size(), 1u);
         EXPECT_EQ(drivers[0].path, "C:\\elam.sys");
         EXPECT_EQ(drivers[0].value, 7u);
       }},
      {"service records",
       "services/" + Db::Key(L"TarvexService") + ".json",
       {R"({"Name":"TarvexService","FailureActions":[5]})", R"({"Name":"TarvexService","Dacl":[5]})",
        R"({"Name":"TarvexService","FailureActions":{"a":[]},"Dacl":[[1],{"Sid":5},{"Sid":{"a":1}}]})",
        R"({"Name":"TarvexService","DeletePending":"yes","Dependencies":5,"StopDelayMs":"x"})"},
       [](const TempSystemRoot&) {
         // The record still loads by its key and keeps its name. Each field of the wrong shape
         // reads as empty or false, and LoadAll still counts the record.
         Db::Record record;
         ASSERT_TRUE(Db::Load(Db::Key(L"TarvexService"), record));
         EXPECT_EQ(record.name, L"TarvexService");
         EXPECT_TRUE(record.failureActions.empty());
         EXPECT_FALSE(record.dacl) << "a damaged list locks everyone out";
         EXPECT_FALSE(record.deletePending);
         EXPECT_TRUE(record.dependencies.empty());
         EXPECT_EQ(Db::LoadAll().size(), 1u);
       }},
      {"event-trace sessions",
       std::string("etw/sessions/") + kControlText + ".json",
       {"1", "[]", R"({"level":"x","flags":[],"logger":"7"})", R"({"level":4,"logger":-1})"},
       [](const TempSystemRoot&) {
         // Registering the provider must not bring an enable request from a session file whose
         // fields have the wrong types.
         int requests = 0;
         TRACE_GUID_REGISTRATION registration{&kControl, nullptr};
         TRACEHANDLE handle = 0;
         ASSERT_EQ(RegisterTraceGuidsW(CountRequests, &requests, &kControl, 1, &registration, nullptr, nullptr, &handle),
                   ERROR_SUCCESS);
         EXPECT_EQ(requests, 0) << "a damaged session enabled the provider";
         EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
       }},
      {"trace messages",
       std::string("etw/") + kControlText + ".log",
       {"5\n[]\n{\"number\":\"x\",\"time\":[],\"messageGuid\":7,\"arguments\":[\"zz\",5,\"0a\",\"abc\"]}\n"},
       [](const TempSystemRoot&) {
         // Only the third line is an object, so it yields the one record. Its number and time have
         // the wrong types and read as 0. Of the arguments, only "0a" is well-formed hex, giving
         // the byte 0x0a; "zz", 5 and the odd-length "abc" each give no bytes.
         const auto records = Platform::EventTrace::ReadTraceMessages(kControl);
         ASSERT_EQ(records.size(), 1u);
         EXPECT_EQ(records[0].number, 0);
         EXPECT_EQ(records[0].time, 0);
         using Bytes = std::vector<std::uint8_t>;
         EXPECT_EQ(records[0].arguments, (std::vector<Bytes>{{}, {}, {0x0a}, {}}));
       }},
      {"code integrity",
       "os/codeintegrity.json",
       {"1", "[]", R"({"TestSigning":"yes"})", R"({"TestSigning":1})", R"({"TestSigning":[true]})"},
       [](const TempSystemRoot&) {
         // A TestSigning value that is not a plain boolean leaves the options at
         // CODEINTEGRITY_OPTION_ENABLED alone.
         SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof info, 0};
         ASSERT_EQ(Platform::QuerySystemInformation(SystemCodeIntegrityInformation, &info, sizeof info, nullptr),
                   STATUS_SUCCESS);
         EXPECT_EQ(info.CodeIntegrityOptions, CODEINTEGRITY_OPTION_ENABLED);
       }},
      {"registry hive",
       "registry/HKEY_LOCAL_MACHINE.json",
       {R"({"keys":[{"name":"K","values":[{"name":"V","type":"REG_SZ","data":"text","terminated":"no"}]}]})",
        R"({"keys":[{"name":"K","values":[{"name":"V","type":"REG_SZ","data":"text","terminated":[]}]}]})"},
       [](const TempSystemRoot&) {
         // A "terminated" flag of the wrong shape still leaves the value readable as the REG_SZ
         // string "text".
         wchar_t text[16] = {};
         DWORD size = sizeof text;
         ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"K", L"V", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
         EXPECT_EQ(std::wstring(text), L"text");
       }},
  };
  return readers;
}

// A new TempSystemRoot for each content keeps every case from seeing files written by another
// case.
TEST(DamagedMachineFiles, EachReaderTreatsADamagedFileAsMissingAndSkipsDamagedEntries) {
  for (const auto& reader : Readers()) {
    for (const auto& content : reader.damaged) {
      SCOPED_TRACE(std::string(reader.name) + ": " + content);
      TempSystemRoot root;
      WriteMachineFile(root.Path() / reader.file, content);
      EXPECT_NO_THROW(reader.check(root));
    }
  }
}

// A damaged entry is skipped while its neighbours in the same list are read. A bad installTime
// reads as 0, and a bad state does not drop the entry.
TEST(DamagedMachineFiles, GoodEntriesBesideDamagedOnesAreStillRead) {
  TempSystemRoot root;
  WriteMachineFile(root.Path() / "elam/drivers.json",
            R"({"drivers":[{"path":"C:\\bad.sys","value":-1},{"path":"C:\\good.sys","value":3}]})");
  const auto drivers = Platform::EarlyLaunch::InstalledDrivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].path, "C:\\good.sys");
  EXPECT_EQ(drivers[0].value, 3u);

  WriteMachineFile(root.Path() / "wsc/products.json",
            R"({"products":[{"name":["x"]},{"name":"Other","installTime":"x","state":5}]})");
  const auto products = Wsc::Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].name, "Other");
  EXPECT_EQ(products[0].installTime, 0);
  // A rewrite keeps what it cannot read: the damaged entry is left for whoever made it.
  ASSERT_TRUE(Wsc::RegisterProduct({"Tarvex", "", 0, Wsc::ProductState::Reporting}));
  // The damaged name entry is still not listed, so only "Other" and the new "Tarvex" appear, in
  // that order.
  EXPECT_EQ(ProductNames(), (std::vector<std::string>{"Other", "Tarvex"}));
}

// A list of entries whose Sids are all bad keeps its shape with 0 entries, and a list with one
// good entry keeps that one. A non-object element such as 5 makes the whole list unreadable, so
// record.dacl is absent.
TEST(DamagedMachineFiles, AServiceListOfEntriesKeepsItsShapeWhateverItsSids) {
  TempSystemRoot root;
  const auto file = root.Path() / "services" / (Db::Key(L"TarvexService") + ".json");
  struct Case {
    const char* dacl;
    std::optional<std::size_t> entries;  // none: the manager's default applies
  };
  for (const Case& c : {Case{"[]", 0}, Case{R"([{"Sid":5},{"Sid":[1,2]}])", 0},
                        Case{R"([{"Type":0,"Mask":1,"Sid":[1,1,0,0,0,0,0,5,18,0,0,0]},{"Sid":5}])", 1},
                        Case{R"([{"Type":0,"Mask":1,"Sid":[1,1,0,0,0,0,0,5,18,0,0,0]},5])", std::nullopt}}) {
    SCOPED_TRACE(c.dacl);
    WriteMachineFile(file, std::string(R"({"Name":"TarvexService","Dacl":)") + c.dacl + "}");
    Db::Record record;
    ASSERT_TRUE(Db::Load(Db::Key(L"TarvexService"), record));
    ASSERT_EQ(record.dacl.has_value(), c.entries.has_value());
    if (c.entries) {
      EXPECT_EQ(record.dacl->size(), *c.entries);
    }
  }
}

// Besides unparsable text, each hive here holds a key that no path can reach: one named with an
// empty string, with a backslash, or starting with a NUL. Each of these makes the open fail with
// ERROR_REGISTRY_CORRUPT.
TEST(DamagedMachineFiles, AHiveWithAKeyNoPathReachesIsCorruptAsAnUnparsableOne) {
  TempSystemRoot root;
  for (const char* hive : {"{", R"({"keys":[{"name":""}]})", R"({"keys":[{"name":"K","keys":[{"name":"a\\b"}]}]})",
                           R"({"keys":[{"name":"K","keys":[{"name":"\u0000L"}]}]})"}) {
    SCOPED_TRACE(hive);
    WriteMachineFile(root.Path() / "registry" / "HKEY_LOCAL_MACHINE.json", hive);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  }
}

TEST(DamagedMachineFiles, ReadMachineJsonLeavesAnEmptyObjectForAnythingElse) {
  TempSystemRoot root;
  for (const char* content : {"1", "[]", "\"x\"", "null", "{"}) {
    SCOPED_TRACE(content);
    WriteMachineFile(root.Path() / "file.json", content);
    // Starting from an array shows that the read resets the value to an empty object whatever it
    // held before.
    Json::Value value(Json::arrayValue);
    EXPECT_EQ(Platform::ReadMachineJson(root.Path() / "file.json", value), Platform::MachineFileRead::Invalid);
    EXPECT_TRUE(value.isObject() && value.empty());
  }
}

}  // namespace
