// The wrapper over the stand-in module beside the tests: its static
// configuration from the settings, the stored lists in every new instance, and
// its operations' failures.

#include "netprotection/netprotection_wrapper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/json_storage.h"
#include "common/usage_event_tracker.h"
#include "netprotection/tests/webfilter_machine.h"

namespace {

using namespace WebFilterTesting;
using Velqa::GetAppSettingsStorage;
using Velqa::GetConfigStorage;
using Velqa::Tarvex::NetProtectionWrapper;
using Velqa::Tarvex::SetBlockingPagePath;

using Wrapper = WebFilterMachine;

// The wrapper reads its static configuration at construction. Initialize creates the module
// instance once, and a second Initialize only logs, so the journal shows a single
// NetProtectionCreate.
TEST_F(Wrapper, WithNothingStoredTheModuleGetsTheDefaults) {
  NetProtectionWrapper wrapper;
  wrapper.Initialize();
  const Json::Value record = State()["record"];
  EXPECT_EQ(record["flags"].asUInt(), 0x42u);
  EXPECT_EQ(record["maxScanFileSize"].asUInt64(), 7340032u);
  EXPECT_EQ(record["archiveMaxRatio"].asUInt(), 200u);
  EXPECT_EQ(record["archiveMaxRecursion"].asUInt(), 10u);
  EXPECT_EQ(record["rootCertificateSubject"].asString(), "Velqa Tarvex SDK NetProtection Root");
  EXPECT_EQ(record["productName"].asString(), "Tarvex");
  EXPECT_FALSE(record["productVersion"].asString().empty());
  EXPECT_EQ(record["dataFolder"].asString(), "C:\\ProgramData\\Tarvex SDK\\common");
  // With nothing stored, all four blocking pages are empty strings.
  for (const char* page : {"blockingPageOnFileDetection", "blockingPageOnBlacklisted",
                           "blockingPageOnCategoryDetection", "blockingPageOnRequest"})
    EXPECT_EQ(record[page].asString(), "") << page;
  const Json::Value state = State();
  EXPECT_EQ(state["lists"]["deniedWebCategories"], ParseJson("[2,3,4,5,6,7]"));
  EXPECT_EQ(state["options"]["callbackTimeoutMilliseconds"].asUInt(), 1000u);
  EXPECT_EQ(Logged("NetProtectionWrapper initialized with path: "), 1u);
  wrapper.Initialize();
  EXPECT_EQ(Logged("NetProtectionWrapper already initialized, skipping re-initialization."), 1u);
  EXPECT_EQ(Journal("NetProtectionCreate").size(), 1u);
}

// Each case writes a fresh config file and fresh settings, then builds a new wrapper, because the
// flags are fixed at construction. "off" leaves the default 0x42, while both "Off" and "on" give
// 0x142, so only the exact lower-case "off" keeps the default.
TEST_F(Wrapper, SettingsReachTheirFlagsAndFields) {
  struct Case {
    const char* config;
    const char* settings;
    std::uint32_t flags;
  } cases[] = {
      {R"({"DisableHttp2":"off"})", "{}", 0x42},
      {R"({"DisableHttp2":"Off"})", "{}", 0x142},
      {R"({"DisableHttp2":"on"})", "{}", 0x142},
      {"{}", R"({"SslInterception":false,"SslInterceptRecommendedAppsOnly":false,"SslInterceptAllDomains":true})",
       0x4F},
      {"{}",
       R"({"NetworkProtection.IsArchiveScanEnabled":true,"NetworkProtection.IsLocalNetworkScanEnabled":true,
           "NetworkProtection.NotifyRecommendedRequestsOnly":false,"ErrorTelemetry.Active":false,
           "NetworkProtection.IsUrlCloudScanEnabled":false})",
       0x430},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + std::string(" ") + c.settings);
    // A file rewritten within the clock tick of the last read would look unchanged to the stores.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The config file supplies DisableHttp2 and WscAppName, while Settings writes the app-settings
    // store that supplies the other keys.
    EngineTesting::WriteFile(m_root.Path() / "Tarvex.json", c.config);
    Settings(c.settings);
    NetProtectionWrapper wrapper;
    EXPECT_EQ(wrapper.StaticConfiguration().flags, c.flags);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // WscAppName replaces the leading name in the root certificate subject, and the three numeric
  // settings reach their fields unchanged.
  EngineTesting::WriteFile(m_root.Path() / "Tarvex.json", R"({"WscAppName":"Other"})");
  Settings(R"({"NetworkProtection.ArchiveMaxRatio":3,"NetworkProtection.ArchiveMaxRecursion":4,
              "NetworkProtection.MaxFileSize":5})");
  NetProtectionWrapper wrapper;
  EXPECT_EQ(wrapper.StaticConfiguration().rootCertificateSubject, "Other NetProtection Root");
  EXPECT_EQ(wrapper.StaticConfiguration().archiveMaxRatio, 3u);
  EXPECT_EQ(wrapper.StaticConfiguration().archiveMaxRecursion, 4u);
  EXPECT_EQ(wrapper.StaticConfiguration().maxScanFileSize, 5u);
}

TEST_F(Wrapper, ABlockingPageThatIsNoFileIsLoggedStoredEmptyAndPassedEmpty) {
  // The setup makes a folder, a regular file, a dangling symlink and a symlink to the file. Only
  // paths that resolve to a regular file are kept. The others are logged, rewritten empty in the
  // store and passed to the module empty.
  fs::create_directories(m_root.DriveC() / "pages" / "folder");
  EngineTesting::WriteFile(m_root.DriveC() / "pages" / "page.html", "<html/>");
  fs::create_symlink(m_root.DriveC() / "pages" / "gone.html", m_root.DriveC() / "pages" / "dangling.html");
  fs::create_symlink(m_root.DriveC() / "pages" / "page.html", m_root.DriveC() / "pages" / "link.html");
  Settings(R"({"BlockingPageOnBlacklisted":"C:\\pages\\folder","BlockingPageOnFileDetection":"C:\\pages\\page.html",
              "BlockingPageOnKucCategoryDetection":"C:\\pages\\dangling.html",
              "BlockingPageOnRequest":"C:\\pages\\link.html"})");
  NetProtectionWrapper wrapper;
  const auto& c = wrapper.StaticConfiguration();
  EXPECT_EQ(c.blockingPageOnBlacklisted, "");
  EXPECT_EQ(c.blockingPageOnFileDetection, "C:\\pages\\page.html");
  EXPECT_EQ(c.blockingPageOnCategoryDetection, "");
  EXPECT_EQ(c.blockingPageOnRequest, "C:\\pages\\link.html");
  EXPECT_EQ(Stored("BlockingPageOnBlacklisted").asString(), "");
  EXPECT_EQ(Stored("BlockingPageOnKucCategoryDetection").asString(), "");
  EXPECT_EQ(Stored("BlockingPageOnRequest").asString(), "C:\\pages\\link.html");
  EXPECT_EQ(Logged("Invalid value in app settings file for blocking page <BlockingPageOnBlacklisted>! Reset to empty"),
            1u);
  EXPECT_EQ(Logged("Invalid value in app settings file for blocking page <BlockingPageOnKucCategoryDetection>!"), 1u);
}

// Initialize hands each stored list to the module. The override without mappings is refused with
// code 87 and logged, while every other element still arrives.
TEST_F(Wrapper, StoredListsReachTheModuleAndARejectedElementIsOnlyLogged) {
  Settings(R"({"AllowedDomains":["a.example","b.example"],
              "AllowedAppNames":[{"name":"app.exe","signatureSubject":"Signer"}],
              "AllowedAppFullPaths":["C:\\Apps\\tool.exe"],
              "DeniedWebCategories":[9],
              "DeniedDomains":["bad.example"],
              "AllowedUrls":["https://u.example/x"],
              "WebContentCategoryOverrides":[{"domain":"empty.example"},
                                             {"domain":"o.example","mappings":[{"source":3,"target":4}]}],
              "NetworkProtection.CallbackTimeout":250})");
  NetProtectionWrapper wrapper;
  wrapper.Initialize();
  const Json::Value lists = State()["lists"];
  EXPECT_EQ(lists["allowedDomains"], ParseJson(R"(["a.example","b.example"])"));
  EXPECT_EQ(lists["allowedAppNames"][0]["signatureSubject"].asString(), "Signer");
  EXPECT_EQ(lists["allowedAppFullPaths"], ParseJson(R"(["C:\\Apps\\tool.exe"])"));
  EXPECT_EQ(lists["deniedWebCategories"], ParseJson("[9]"));
  EXPECT_EQ(lists["deniedDomains"], ParseJson(R"(["bad.example"])"));
  EXPECT_EQ(lists["allowedUrls"], ParseJson(R"(["https://u.example/x"])"));
  // The module holds overrides as an object keyed by domain, whereas the store holds an array.
  EXPECT_EQ(lists["webContentCategoryOverrides"], ParseJson(R"({"o.example":[{"source":3,"target":4}]})"));
  EXPECT_EQ(State()["options"]["callbackTimeoutMilliseconds"].asUInt(), 250u);
  EXPECT_EQ(Logged("Failed to add 'empty.example' to NetProtection config 'WebContentCategoryOverrides'. Error: 87"), 1u);
  // The store is left as it was.
  EXPECT_EQ(Stored("WebContentCategoryOverrides").size(), 2u);
}

// Each start after a stop creates a new module instance, so the journal shows two creates, and the
// stored list and time-out are applied again to the new instance. The handler receives 1 for every
// start and 0 for the stop and for SetActive(false), giving 1, 0, 1, 1, 0.
TEST_F(Wrapper, AStartAfterAStopGivesTheNewInstanceTheStoredListsAndTimeOut) {
  Settings(R"({"DeniedDomains":["bad.example"],"NetworkProtection.CallbackTimeout":250})");
  NetProtectionWrapper wrapper;
  std::vector<int> statuses;
  wrapper.RegisterStatusChangedHandler([&](int status) { statuses.push_back(status); });
  wrapper.Initialize();
  wrapper.Start();
  EXPECT_TRUE(wrapper.IsActive());
  wrapper.Stop();
  EXPECT_FALSE(wrapper.IsActive());
  wrapper.Start();
  EXPECT_TRUE(wrapper.IsActive());
  EXPECT_EQ(Journal("NetProtectionCreate").size(), 2u);
  EXPECT_EQ(State()["lists"]["deniedDomains"], ParseJson(R"(["bad.example"])"));
  EXPECT_EQ(State()["options"]["callbackTimeoutMilliseconds"].asUInt(), 250u);
  // A start while the module runs initialises nothing but still reports 1.
  wrapper.Start();
  EXPECT_EQ(Journal("NetProtectionInitialize").size(), 2u);
  wrapper.SetActive(false);
  EXPECT_FALSE(wrapper.IsActive());
  EXPECT_EQ(statuses, (std::vector<int>{1, 0, 1, 1, 0}));
}

// Before Initialize no module is bound. Every operation returns without effect, GetAllowBlockList
// is null, Borrow is empty and the journal stays empty.
TEST_F(Wrapper, OperationsWithoutABindingDoNothingAndFailuresCarryTheirTexts) {
  NetProtectionWrapper wrapper;
  EXPECT_FALSE(wrapper.IsActive());
  wrapper.SetActive(true);
  wrapper.Stop();
  wrapper.SaveCache();
  wrapper.SetHttpRequestAction(1, 2, 1);
  EXPECT_EQ(wrapper.GetAllowBlockList(), nullptr);
  EXPECT_FALSE(wrapper.Borrow().has_value());
  EXPECT_TRUE(Journal().empty());

  // Only one status handler may be registered at a time, and unregistering frees the slot.
  wrapper.RegisterStatusChangedHandler([](int) {});
  try {
    wrapper.RegisterStatusChangedHandler([](int) {});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "NetProtectionWrapper can only register one StatusChangedHandler!");
  }
  wrapper.UnregisterStatusChangedHandler();
  wrapper.RegisterStatusChangedHandler([](int) {});

  wrapper.Initialize();
  struct Case {
    const char* exportName;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {"NetProtectionStart", [&] { wrapper.SetActive(true); }, "NetProtection interface SetActive caused error 5"},
      {"NetProtectionIsRunning", [&] { wrapper.IsActive(); }, "NetProtection interface IsActive caused error 5"},
      {"NetProtectionInitialize", [&] { wrapper.Start(); }, "Can't Start NetProtection. Error 5"},
      {"NetProtectionSetHttpRequestAction", [&] { wrapper.SetHttpRequestAction(1, 2, 1); },
       "SetHttpResponseAction failed"},
      {"NetProtectionSettings_SetBlockingPagePaths",
       [&] { SetBlockingPagePath::Request(wrapper.GetRuntimeOptions(), "C:\\p.html"); },
       "Cannot set blocking pages! Error code: 5"},
      {"NetProtectionUninitialize", [&] { wrapper.Stop(); }, "NetProtection interface Stop caused error 5"},
  };
  // Config makes the named export answer 5, and each case checks that the thrown text starts with
  // the expected words; rfind at position 0 serves as a starts-with test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exportName);
    Config(std::string(R"({"status":{")") + c.exportName + R"(":5}})");
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
  // An empty status table lets the remaining calls succeed.
  Config("{}");
  try {
    // A null runtime-options handler is refused before the module is asked.
    SetBlockingPagePath::Blacklisted(nullptr, "C:\\p.html");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot set blocking pages! No runtimeOptions handler received");
  }
  // Only the category page is set. The journal entry leaves onBlacklisted null, so pages that were
  // not given are not passed.
  SetBlockingPagePath::CategoryDetection(wrapper.GetRuntimeOptions(), "C:\\c.html");
  const auto pages = Journal("NetProtectionSettings_SetBlockingPagePaths");
  EXPECT_EQ(pages.back()["onCategoryDetection"].asString(), "C:\\c.html");
  EXPECT_TRUE(pages.back()["onBlacklisted"].isNull());
}

// No tracker is registered here, so the event is rejected and the rejection is logged.
TEST_F(Wrapper, AUsageEventWithoutATrackerIsDroppedWithItsLine) {
  Velqa::PostFeatureUsageEvent("NetProtection OnBlacklistedDomainBlocked", {{"Domain", "bad.example"}});
  EXPECT_EQ(Logged("MixpanelEventTracker: Reject event <NetProtection OnBlacklistedDomainBlocked> because "
                   "MixpanelEventTracker is not available"),
            1u);
}

}  // namespace
