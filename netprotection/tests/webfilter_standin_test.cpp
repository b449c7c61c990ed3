// The stand-in web-filter module as the binding drives it: how its lists judge
// the connections of trigger files, which callback each reaches with what, and
// the root certificate it adds.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netprotection/netprotection_cpp.h"
#include "netprotection/tests/webfilter_machine.h"
#include "platform/security/cert_store.h"
#include "platform/core/text.h"
#include "platform/files/module.h"

namespace {

using namespace WebFilterTesting;
using NetProtection::NetProtectionCpp;
using NetProtection::StartupConfigurationCpp;
namespace Cb = NetProtection::CallbackDefinition;

// Runs the module in the temporary machine. Its callbacks append lines to m_seen under m_lock, and
// tests compare those lines with the expected calls.
class StandIn : public WebFilterMachine {
 protected:
  // A started module whose callbacks record what they were given.
  std::unique_ptr<NetProtectionCpp> Start(std::uint32_t flags = 0x1) {
    auto configuration = std::make_shared<StartupConfigurationCpp>();
    configuration->rootCertificateSubject = "Stand-in Test Root";
    configuration->dataFolder = "C:\\Data";
    configuration->flags = flags;
    // Records the URL, its origin and the first category (0 when there are none). It answers
    // action 2, which the category test reads back from the trigger result.
    configuration->onWebContentCategory = [this](const Cb::DetectionInfoOnWebContentCategoryMatch* info) {
      std::lock_guard guard(m_lock);
      m_seen.push_back("category " + std::string(info->url) + " origin " + std::to_string(info->origin) + " first " +
                       std::to_string(info->categoryCount ? info->categories[0] : 0));
      return Cb::ActionOnDetection{2};
    };
    configuration->onInvalidCertificate = [this](const Cb::DetectionInfoInvalidCertificate* info) {
      std::lock_guard guard(m_lock);
      m_seen.push_back("certificate " + std::string(info->certificateDomain) + " " + info->certificateThumbprint);
      // The certificate test expects this 1 in its trigger result.
      return Cb::ActionOnDetection{1};
    };
    configuration->onEccNotSupported = [this](const Cb::EccNotSupportedInfo* info) {
      std::lock_guard guard(m_lock);
      // The module fills versionAndDomain itself; the test expects "TLS1.2:e.example" from
      // separate version and host fields.
      m_seen.push_back("ecc " + std::string(info->versionAndDomain));
    };
    // ModuleFolder copies the module afresh for each Start.
    auto binding = std::make_unique<NetProtectionCpp>(ModuleFolder(), configuration);
    // EXPECT, not ASSERT, because gtest's ASSERT macros cannot return from a function that returns
    // a value.
    EXPECT_EQ(binding->Initialize(), 0u);
    return binding;
  }
  std::vector<std::string> Seen() {
    // Copies under the same lock the callbacks take, so the test sees a whole list.
    std::lock_guard guard(m_lock);
    return m_seen;
  }
  std::vector<std::string> RootSubjects() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    std::vector<std::string> names;
    wchar_t name[512];
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
      const DWORD length = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
      // CertGetNameStringW counts the terminating NUL, hence length - 1. A result of 0 gives an
      // empty name.
      names.push_back(Platform::ToUtf8(std::wstring(name, length ? length - 1 : 0)));
    }
    CertCloseStore(store, 0);
    return names;
  }

  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// Domain entries match case-insensitively and cover subdomains, but not a mere suffix such as
// notexample.com. URL entries match exactly. An allowed application path or name lets even a
// blocked host through.
TEST_F(StandIn, ListsJudgeHostsUrlsAndApplications) {
  auto binding = Start();
  auto* lists = binding->GetAllowBlockList();
  ASSERT_EQ(lists->AllowList_Domain_AddEntry("Example.com"), 0u);
  ASSERT_EQ(lists->AllowList_Url_AddEntry("http://u.example/exact"), 0u);
  ASSERT_EQ(lists->AllowList_AppFullPath_AddEntry("C:\\Apps\\Tool.exe"), 0u);
  ASSERT_EQ(lists->AllowList_AppName_AddEntry("named.exe", "Signer"), 0u);
  ASSERT_EQ(lists->BlockList_Domain_AddEntry("bad.example"), 0u);
  // Registers pid 42 as Named.exe, which the name entry named.exe matches despite the case.
  ASSERT_EQ(binding->SetProcessInfo(42, "C:\\Bin\\Named.exe", 1), 0u);
  struct Case {
    const char* trigger;
    const char* outcome;
  } cases[] = {
      {R"({"kind":"tls","host":"www.EXAMPLE.com","pid":7})", "allowed"},
      {R"({"kind":"tls","host":"notexample.com","pid":7})", "passed"},
      {R"({"kind":"http","url":"http://u.example/exact","pid":7})", "allowed"},
      {R"({"kind":"http","url":"http://u.example/exact2","pid":7})", "request"},
      {R"({"kind":"tls","host":"bad.example","pid":7,"path":"c:\\apps\\tool.exe"})", "allowed"},
      {R"({"kind":"tls","host":"bad.example","pid":42})", "allowed"},
      {R"({"kind":"tls","host":"sub.bad.example","pid":7})", "blacklisted"},
      {R"({"kind":"http","url":"https://BAD.example:8443/x","pid":7})", "blacklisted"},
  };
  // Each trigger gets its own name, so a result file left by an earlier case cannot answer a later
  // one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    EXPECT_EQ(Trigger("t" + std::to_string(n++), c.trigger)["outcome"].asString(), c.outcome);
  }
}

TEST_F(StandIn, DeniedCategoriesFollowTheOverridesAndNameTheirOrigin) {
  fs::create_directories(DataFolder());
  // Gives cat.example category 5 and mapped.example category 6. Only 5 is on the block list, so 6
  // alone would pass.
  EngineTesting::WriteFile(DataFolder() / "categories.json", R"({"cat.example":[5],"mapped.example":[6]})");
  auto binding = Start();
  auto* lists = binding->GetAllowBlockList();
  ASSERT_EQ(lists->BlockList_WebContent_AddCategory(5), 0u);
  ASSERT_EQ(lists->BlockList_WebContent_AddCategory(9), 0u);
  // Adding 9 to mapped.example puts it under the blocked category 9, which its callback line names
  // first.
  ASSERT_EQ(lists->WebContentCategoryOverride_Domain_Add("mapped.example", {{6, 9}}), 0u);
  EXPECT_EQ(Trigger("a", R"({"kind":"tls","host":"www.cat.example"})")["action"].asUInt(), 2u);
  // Plain HTTP reports origin 0, TLS origin 1, as the expected lines show.
  EXPECT_EQ(Trigger("b", R"({"kind":"http","url":"http://cat.example/page"})")["outcome"].asString(), "category");
  EXPECT_EQ(Trigger("c", R"({"kind":"tls","host":"mapped.example"})")["outcome"].asString(), "category");
  ASSERT_EQ(lists->WebContentCategoryOverride_Domain_Remove("mapped.example"), 0u);
  // Once the override is removed, only the unblocked 6 is left, and no callback line appears.
  EXPECT_EQ(Trigger("d", R"({"kind":"tls","host":"mapped.example"})")["outcome"].asString(), "passed");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"category www.cat.example origin 1 first 5",
                                              "category http://cat.example/page origin 0 first 5",
                                              "category mapped.example origin 1 first 9"}));
}

TEST_F(StandIn, DetectionTriggersReachTheirCallbacks) {
  auto binding = Start();
  EXPECT_EQ(Trigger("a", R"({"kind":"certificate","host":"c.example","thumbprint":"AB12"})")["action"].asUInt(), 1u);
  Trigger("b", R"({"kind":"ecc","version":"TLS1.2","host":"e.example"})");
  // Without an engine record a download is not scanned.
  const Json::Value download = Trigger("c", R"({"kind":"download","url":"http://d.example/f","content":"x"})");
  EXPECT_FALSE(download["scanned"].asBool());
  EXPECT_EQ(download["outcome"].asString(), "clean");
  // Unparseable trigger content gets an error result and reaches no callback, so Seen stays at two
  // lines.
  EXPECT_EQ(Trigger("d", "not json")["error"].asString(), "invalid");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"certificate c.example AB12", "ecc TLS1.2:e.example"}));
}

TEST_F(StandIn, InterceptionAddsTheRootCertificateOnce) {
  {
    auto binding = Start(0x1);
    EXPECT_TRUE(RootSubjects().empty());
  }
  auto binding = Start(0);
  // The module is initialised twice, yet the store holds the subject only once.
  ASSERT_EQ(binding->Uninitialize(), 0u);
  ASSERT_EQ(binding->Initialize(), 0u);
  EXPECT_EQ(RootSubjects(), std::vector<std::string>{"Stand-in Test Root"});
}

TEST_F(StandIn, CreateRefusesAnotherVersionOrRecordKindAndSaysWhy) {
  // Loads the module directly to call its create export with raw records that the binding would
  // never build.
  HMODULE module = LoadLibraryExW((ModuleFolder() + L"\\webfilter.dll").c_str(), nullptr, 0);
  ASSERT_NE(module, nullptr);
  const auto create = reinterpret_cast<NetProtection::CreateFunction>(GetProcAddress(module, "NetProtectionCreate"));
  ASSERT_NE(create, nullptr);
  const Logging::LogCallbacksV2 log = Logging::GetLogCallbacksV2();
  NetProtection::StartupConfiguration record{};
  record.kind = NetProtection::kStartupConfigurationKind;
  record.logCallbacks = &log;
  NetProtection::Handle instance = nullptr;
  const NetProtection::InterfaceVersion older{1, 1, 0, 0};
  // Each refusal returns a code and leaves `instance` null.
  EXPECT_EQ(create(&older, &record, &instance), 1306u);
  record.kind = 11;
  EXPECT_EQ(create(&NetProtection::kInterfaceVersion, &record, &instance), 87u);
  // A null record is refused with the same code as a wrong kind, and the log is checked for
  // neither.
  EXPECT_EQ(create(&NetProtection::kInterfaceVersion, nullptr, &instance), 87u);
  EXPECT_EQ(instance, nullptr);
  // Each refusal is logged exactly once, and the message names the rejected version or kind.
  EXPECT_EQ(Logged("NetProtectionCreate refused: interface version 1.1.0.0"), 1u);
  EXPECT_EQ(Logged("NetProtectionCreate refused: startup record kind 11"), 1u);
  FreeLibrary(module);
}

}  // namespace
