/*
 * Checks the binary interface the engine shares with the core libraries and plugins. The first
 * test pins each listed virtual method to a fixed vtable entry by decoding pointers to virtual
 * members under the Itanium C++ ABI, and it shifts host callback slots for the two entries a
 * destructor takes. The second loads a probe library and checks dynamic_cast between interface
 * versions and input kinds on objects created there. It also checks that callbacks implemented
 * here are dispatched through the probe. The last checks that a callback pair built from a context
 * and a function calls that function with its own context.
 */
#include "engine/abi/engine_abi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/windows.h"

namespace {

namespace cloud = qirm::plugins::cloudscanner;
namespace local = qirm::plugins::localscanner;
namespace url = qirm::plugins::urlchecker;
namespace fp = qirm::plugins::fpchecker;
namespace update = qirm::keupdate;

// The vtable entry a virtual member function occupies (Itanium C++ ABI: a pointer to a
// virtual member holds 1 + its byte offset in the vtable).
template <typename Member>
std::size_t VtableEntry(Member member) {
  // Under the Itanium ABI a pointer to a member function is two words: the function address, or
  // one plus the vtable offset for a virtual member, followed by a this adjustment. The assert
  // rejects any other layout at compile time.
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  // memcpy reads the representation without breaking aliasing rules; only the first word is used.
  std::memcpy(raw, &member, sizeof raw);
  // Subtracting the marker 1 and dividing by the pointer size gives the entry index; for example a
  // first word of 41 on a 64-bit build gives (41 - 1) / 8 = 5.
  return (raw[0] - 1) / sizeof(void*);
}

// Slots are counted by declaration, a destructor as one; in the vtable it takes two entries.
TEST(EngineAbi, OperationsSitInTheirSlots) {
  // name labels a failure, entry is the decoded vtable index and slot is the expected one.
  struct Case {
    const char* name;
    std::size_t entry;
    std::size_t slot;
  } cases[] = {
      {"CoreV1::Release", VtableEntry(&qirm::CoreV1::Release), 0},
      {"CoreV1::GetConfig", VtableEntry(&qirm::CoreV1::GetConfig), 1},
      {"CoreV1::GetPlugins", VtableEntry(&qirm::CoreV1::GetPlugins), 4},
      {"CoreInputV1::SetLogInterface", VtableEntry(&qirm::CoreInputV1::SetLogInterface), 2},
      {"ConfigV1::GetUniqueId", VtableEntry(&qirm::ConfigV1::GetUniqueId), 2},
      {"PluginsV1::GetPlugin", VtableEntry(&qirm::PluginsV1::GetPlugin), 5},
      {"PluginInfoV1::GetVersion", VtableEntry(&qirm::PluginInfoV1::GetVersion), 5},
      {"LogInterfaceV1::Log", VtableEntry(&qirm::LogInterfaceV1::Log), 1},
      {"FopsFactoryV1::Close", VtableEntry(&qirm::FopsFactoryV1::Close), 1},
      {"FopsFileV1::Operation10", VtableEntry(&qirm::FopsFileV1::Operation10), 10},
      {"local InstanceV1::Scan", VtableEntry(&local::InstanceV1::Scan), 5},
      {"local InstanceV1::Command", VtableEntry(&local::InstanceV1::Command), 1},
      {"local FileInputV1::SetPath", VtableEntry(&local::FileInputV1::SetPath), 5},
      {"local MemoryFileInputV1::SetData", VtableEntry(&local::MemoryFileInputV1::SetData), 6},
      {"local InputV1::SetContext", VtableEntry(&local::InputV1::SetContext), 4},
      {"local DetailEventV1::GetValue", VtableEntry(&local::DetailEventV1::GetValue), 4},
      {"local ValueListV1::GetElement", VtableEntry(&local::ValueListV1::GetElement), 2},
      {"local InfoV1::GetObject", VtableEntry(&local::InfoV1::GetObject), 5},
      {"local ObjectV1::SetOption", VtableEntry(&local::ObjectV1::SetOption), 9},
      {"cloud GlobalConfigV1::SetProxy", VtableEntry(&cloud::GlobalConfigV1::SetProxy), 11},
      {"cloud GlobalConfigV1::SetOption", VtableEntry(&cloud::GlobalConfigV1::SetOption), 13},
      {"cloud GlobalConfigV2::Reset", VtableEntry(&cloud::GlobalConfigV2::Reset), 14},
      {"cloud GlobalConfigV2::SetNumber7", VtableEntry(&cloud::GlobalConfigV2::SetNumber7), 15},
      {"cloud FileInputV1::SetFileHash", VtableEntry(&cloud::FileInputV1::SetFileHash), 6},
      {"cloud InstanceV1::Scan", VtableEntry(&cloud::InstanceV1::Scan), 5},
      {"cloud InstanceOptionsV1::SetOption", VtableEntry(&cloud::InstanceOptionsV1::SetOption), 2},
      {"cloud PluginV1::Uninitialize", VtableEntry(&cloud::PluginV1::Uninitialize), 6},
      {"fp InstanceV1::Check", VtableEntry(&fp::InstanceV1::Check), 4},
      {"fp ConfigV1::Reset", VtableEntry(&fp::ConfigV1::Reset), 3},
      {"fp PluginV1::Command", VtableEntry(&fp::PluginV1::Command), 4},
      {"url ConfigV1::Reset", VtableEntry(&url::ConfigV1::Reset), 4},
      {"url BatchUrlsInputV1::AddUrl", VtableEntry(&url::BatchUrlsInputV1::AddUrl), 4},
      {"url InstanceV1::Check", VtableEntry(&url::InstanceV1::Check), 4},
      {"url ReportUrlInfoV2::GetValue", VtableEntry(&url::ReportUrlInfoV2::GetValue), 4},
      {"update InputV1::SetAssetsDirectory", VtableEntry(&update::ZARerirezUpdateInputV1::SetAssetsDirectory), 7},
      {"update ConfigV2::SetData", VtableEntry(&update::ZARerirezUpdateConfigV2::SetData), 5},
      {"update RepairConfigV3::SetData", VtableEntry(&update::ZARerirezUpdateRepairConfigV3::SetData), 4},
      {"update ZARerirezUpdateV2::GetInfo", VtableEntry(&update::ZARerirezUpdateV2::GetInfo), 2},
      {"update ZARerirezUpdateV2::GetLastError", VtableEntry(&update::ZARerirezUpdateV2::GetLastError), 9},
      {"update LastErrorV1::GetUpdateError", VtableEntry(&update::LastErrorV1::GetUpdateError), 3},
  };
  // Each decoded entry must equal the slot given for it, and the name identifies the failing
  // method.
  for (const auto& test : cases) EXPECT_EQ(test.entry, test.slot) << test.name;

  // Host callbacks: slot 1 is the destructor, so slot N (N >= 2) is vtable entry N + 1.
  struct CallbackCase {
    const char* name;
    std::size_t entry;
    std::size_t slot;
  } callbacks[] = {
      {"local CallbackV1::GetKind", VtableEntry(&local::CallbackV1::GetKind), 0},
      {"local ReportState", VtableEntry(&local::CallbackReportStateV1::ReportState), 2},
      {"local ReportValues", VtableEntry(&local::CallbackReportStateV1::ReportValues), 6},
      {"local QueryObject", VtableEntry(&local::CallbackQueryEventV1::QueryObject), 3},
      {"cloud ReportValues", VtableEntry(&cloud::CallbackReportStateV1::ReportValues), 4},
      {"cloud UploadStatus", VtableEntry(&cloud::CallbackReportUploadV1::UploadStatus), 4},
      {"url ReportUrlInfo", VtableEntry(&url::CallbackReportUrlInfoV1::ReportUrlInfo), 2},
  };
  // Slot 0 (GetKind) comes before the destructor and maps directly; any later slot is shifted by
  // one, so ReportValues at slot 6 must be vtable entry 7.
  for (const auto& test : callbacks) EXPECT_EQ(test.entry, test.slot == 0 ? 0 : test.slot + 1) << test.name;
}

// Host-side report callback: ReportState counts calls and returns the new count, so the probe's
// result shows the call reached this object; the other report methods return 0.
class HostReport final : public local::CallbackReportStateV1 {
 public:
  std::uint32_t GetKind() override { return local::kCallbackKindReport; }
  std::uint32_t ReportState(local::ValueEventV1*) override { return ++calls; }
  std::uint32_t ReportFlags(local::ValueEventV1*) override { return 0; }
  std::uint32_t ReportStatus(local::ValueEventV1*) override { return 0; }
  std::uint32_t ReportDetail(local::DetailEventV1*) override { return 0; }
  std::uint32_t ReportValues(local::ValuesEventV1*) override { return 0; }
  std::uint32_t calls = 0;
};

// Host-side query callback: QueryObject counts calls and returns true once it has incremented; the
// remaining methods answer 0 or false.
class HostQuery final : public local::CallbackQueryEventV1 {
 public:
  std::uint32_t GetKind() override { return local::kCallbackKindQuery; }
  std::uint64_t Query(std::uint64_t, std::uint64_t, std::uint64_t) override { return 0; }
  bool QueryObject(local::EventV1*) override { return ++calls != 0; }
  bool QueryDetail(local::DetailEventV1*) override { return false; }
  std::uint32_t calls = 0;
};

template <typename Function>
Function Export(HMODULE module, const char* name) {
  // Looks up a named export and casts it to the function type the caller gives; the cast does not
  // check that the export really has that type.
  return reinterpret_cast<Function>(GetProcAddress(module, name));
}

// The casts the engine and the loader make reach across libraries built with hidden visibility.
TEST(EngineAbi, CastsCrossTheLibraryBoundary) {
  // The probe library builds its interface objects in another module, so the casts below depend on
  // type information matching across that boundary.
  HMODULE probe = LoadLibraryW(L"abi_probe.dll");
  ASSERT_NE(probe, nullptr);

  auto config = Export<cloud::GlobalConfigV1* (*)()>(probe, "AbiProbeConfig")();
  // The probe hands out a V1 pointer; the cast to V2 must succeed, and a call through it must
  // reach the probe's object, which is shown by reading back the server it stored.
  auto* v2 = dynamic_cast<cloud::GlobalConfigV2*>(config);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->SetServer("https://cloud.test"), qirm::CloudScannerStatus::ok);
  EXPECT_STREQ(Export<const char* (*)()>(probe, "AbiProbeConfigServer")(), "https://cloud.test");

  auto report = Export<url::ReportUrlInfoV1* (*)()>(probe, "AbiProbeUrlReport")();
  ASSERT_NE(dynamic_cast<url::ReportUrlInfoV2*>(report), nullptr);

  // Kind 0 creates a file input and kind 1 a memory-file input; each must cast only to its own
  // derived type.
  auto makeInput = Export<local::InputV1* (*)(std::uint32_t)>(probe, "AbiProbeInput");
  local::InputV1* file = makeInput(0);
  local::InputV1* memory = makeInput(1);
  EXPECT_NE(dynamic_cast<local::FileInputV1*>(file), nullptr);
  EXPECT_EQ(dynamic_cast<local::MemoryFileInputV1*>(file), nullptr);
  EXPECT_NE(dynamic_cast<local::MemoryFileInputV1*>(memory), nullptr);
  EXPECT_EQ(dynamic_cast<local::FileInputV1*>(memory), nullptr);
  file->Release();
  memory->Release();

  // The probe receives a base CallbackV1 pointer; it returns 1 for the report object, whose
  // ReportState result is the call count, and 2 for the query object, and each object records
  // exactly one call.
  auto callback = Export<std::uint32_t (*)(local::CallbackV1*)>(probe, "AbiProbeCallback");
  HostReport hostReport;
  HostQuery hostQuery;
  EXPECT_EQ(callback(&hostReport), 1u);
  EXPECT_EQ(hostReport.calls, 1u);
  EXPECT_EQ(callback(&hostQuery), 2u);
  EXPECT_EQ(hostQuery.calls, 1u);

  // The library is unloaded last, after the two inputs it created have been released.
  EXPECT_TRUE(FreeLibrary(probe));
}

// A table entry keeps its type through a pair.
Velqa::CoreSdk::CoreResult Initializer(void* context, Velqa::CoreSdk::CoreType type, const void*, void** output) {
  *output = context;
  // Hands back the context it was given and accepts only LocalEngine, so the test can see which
  // context the pair delivered.
  return type == Velqa::CoreSdk::CoreType::LocalEngine ? Velqa::CoreSdk::CoreResult::Success
                                                       : Velqa::CoreSdk::CoreResult::UnknownCoreTypeError;
}

TEST(EngineAbi, PairsCallTheirFunctionWithTheirContext) {
  int loader = 0;
  // The pair holds the loader's address as its context together with the initializer.
  const auto pair = Velqa::CoreSdk::MakeCallbackPair(&loader, &Initializer);
  void* output = nullptr;
  // FunctionOf recovers the typed initializer from the pair; calling it with pair.context must
  // write &loader into output and report Success.
  auto function = Velqa::CoreSdk::FunctionOf<Velqa::CoreSdk::CoreInitializerFunction>(pair);
  EXPECT_EQ(function(pair.context, Velqa::CoreSdk::CoreType::LocalEngine, nullptr, &output),
            Velqa::CoreSdk::CoreResult::Success);
  EXPECT_EQ(output, &loader);
}

}  // namespace
