/*
 * Tests QuarantineService's JSON message handling end to end, over a real quarantine module
 * binding and a file-exclusion service. It covers copying, migrating, listing, restoring and
 * deleting; the security check that each method asks first; the exclusion entries a restore adds,
 * and takes back when it fails; refusals of protected or unverifiable targets; and alert items
 * served by a behaviour-protection service fake. The fixture registers the binding before it
 * builds the service, routes service events into m_events and records the checker's calls. The
 * fakes let a test force statuses for alert listing, details, rollback and delete. Failures are
 * read from the std::system_error that is thrown: its code, its category and the start of its
 * text.
 */
#include "fileprotection/quarantine_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "caching/file_exclusion.h"
#include "common/testing/log_capture.h"
#include "common/tvx_category.h"
#include "common/usage_event_tracker.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/tests/quarantine_machine.h"
#include "service/realtime_protection_sdk.h"
#include "service/request_check.h"
#include "service/tests/recording_checker.h"

namespace QuarantineTesting {
namespace {

using namespace Velqa::Tarvex;
using RtpModule = Velqa::RealtimeProtection::CppLoader::RealtimeProtectionSDK;
using Strings = std::vector<std::string>;

// Holds one call the service made to the event callback set in SetUp.
struct Event {
  std::string service, name;
  Json::Value payload;
};

struct PostedEvent {
  std::string name;
  Velqa::UsageEventProperties properties;
  bool addCommon, queue, evenWhenOff;
};

// Keeps every usage event that is posted, so a test can compare its properties and its three
// flags.
class RecordingTracker : public Velqa::IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, Velqa::UsageEventProperties properties, bool addCommon, bool queue,
                 bool evenWhenOff) override {
    posted.push_back({name, std::move(properties), addCommon, queue, evenWhenOff});
  }
  std::vector<PostedEvent> posted;
};

// Stands for the behaviour-protection module's own error texts.
class WardelTestCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "wardel-test"; }
  std::string message(int) const override { return "wardel test status"; }
};
// There is only one instance. Tests compare categories by address, so any failure attributed to
// alerts must carry this very object.
const WardelTestCategory g_wardelCategory;

// On success, GetAlertDetails hands out a pointer to its own details member and counts it in held.
// FreeAlertDetails checks that the same record comes back and counts it down, so held being 0
// after a request means every record handed out was returned. A nonzero status is returned without
// touching out or held.
class FakeAlertBinding : public IWardelProtectionCpp {
 public:
  DWORD GetAlertDetails(std::uint32_t, WardelAlertDetails*& out) override {
    if (status) return status;
    ++held;
    out = &details;
    return 0;
  }
  void FreeAlertDetails(WardelAlertDetails* record) override {
    EXPECT_EQ(record, &details);
    --held;
  }
  WardelAlertDetails details;
  int held = 0;
  DWORD status = 0;
};

// Listing appends alerts to the caller's vector unless listStatus is set. Delete records each id
// and answers deleteStatus, rollback only counts calls, and GetProtectionCpp gives null when
// withBinding is false.
class FakeWardel : public IWardelProtectionService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
  const std::string& GetName() const override { return m_name; }
  bool IsProtectionPermanentlyDisabled() override { return false; }
  void Start() override {}
  bool IsActive() override { return true; }
  void SignalStopEvent() override {}
  void Stop() override {}
  bool InitUpdate() override { return true; }
  bool DoUpdate() override { return true; }
  bool Resume() override { return true; }
  DWORD DeleteAlert(std::uint32_t id) override {
    deleted.push_back(id);
    return deleteStatus;
  }
  DWORD RollbackAlert(std::uint32_t) override {
    ++rollbacks;
    return rollbackStatus;
  }
  DWORD GetQuarantineItems(std::vector<WardelAlertItem>& items) override {
    if (listStatus) return listStatus;
    items.insert(items.end(), alerts.begin(), alerts.end());
    return 0;
  }
  std::shared_ptr<IWardelProtectionCpp> GetProtectionCpp() override {
    return withBinding ? binding : nullptr;
  }
  const std::error_category& ErrorCategory() const override { return g_wardelCategory; }

  std::vector<WardelAlertItem> alerts;
  std::vector<std::uint32_t> deleted;
  DWORD rollbackStatus = 0, deleteStatus = 0, listStatus = 0;
  int rollbacks = 0;
  bool withBinding = true;
  std::shared_ptr<FakeAlertBinding> binding = std::make_shared<FakeAlertBinding>();

 private:
  std::string m_name = "wardelprotection";
};

class QuarantineServiceTest : public QuarantineMachine {
 protected:
  // The binding is registered before the service is constructed. The constructor needs a
  // registered quarantine, as the last check of the first test shows. The event callback answers 1
  // for every event.
  void SetUp() override {
    m_binding = Bind();
    DiObjects::Register<IQuarantine>(m_binding);
    m_exclusions = std::make_shared<FileExclusionService>(std::make_shared<Velqa::Caching::FileExclusion>(nullptr));
    m_service = std::make_shared<QuarantineService>(m_exclusions);
    m_service->securityChecker = m_checker;
    m_service->SetEventCallback([this](const std::string& service, const std::string& name, const Json::Value& payload) {
      m_events.push_back({service, name, payload});
      return 1;
    });
  }
  void TearDown() override {
    // The service is released before the base class clears the registry, so it goes away while its
    // registrations still exist.
    m_service.reset();
    QuarantineMachine::TearDown();
  }

  // A normal request carries caller id 4242 and is not marked as replayed. A replayed request runs
  // inside a ReplayScope that holds 4242, and passes 0 and true instead.
  Json::Value Call(const std::string& method, const Json::Value& payload = Json::Value(), bool replayed = false) {
    if (!replayed) return m_service->HandleMessage(method, payload, 4242, false);
    ReplayScope batch({CheckStrength::CheckUninstallRequest, 4242, 1});
    return m_service->HandleMessage(method, payload, 0, true);
  }
  // The call fails with a system error of `code` whose text begins with `text`.
  void ExpectError(const std::string& method, const Json::Value& payload, int code, const std::string& text) {
    try {
      Call(method, payload);
      ADD_FAILURE() << method << " succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), code) << method << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(text)) << method << ": " << e.what();
    }
  }
  // Copies a new file in and answers the item's name.
  std::string Quarantined(const std::string& path, const std::string& content = "malicious") {
    Put(path, content);
    Json::Value payload;
    payload["filePath"] = path;
    payload["malware"] = "Test.Sig";
    payload["type"] = 1;
    payload["engineVersion"] = "1.0";
    payload["vdfVersion"] = "2.0";
    const std::size_t before = m_events.size();
    EXPECT_TRUE(Call("CopyToQuarantine", payload).isNull());
    EXPECT_EQ(m_events.size(), before + 1);
    return m_events.back().payload["data"]["quaItemName"].asString();
  }
  // When the destination is empty, the key is left out, so the payload serves both in-place
  // restores and restores to another path.
  static Json::Value Restore(const std::string& item, std::uint32_t options, const std::string& destination = "") {
    Json::Value payload;
    payload["item"] = item;
    payload["addToExclusionList"] = options;
    if (!destination.empty()) payload["destinationPath"] = destination;
    return payload;
  }
  // The system error the call fails with; code 0 when it succeeds or fails otherwise.
  std::system_error Failure(const std::string& method, const Json::Value& payload) {
    try {
      Call(method, payload);
    } catch (const std::system_error& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << ": " << e.what();
    }
    return std::system_error(std::error_code(), "no system error");
  }
  // The real-time stand-in's forced statuses, and its calls of one export.
  void RealtimeConfig(const std::string& json) const {
    fs::create_directories(m_root.DriveC() / "ProgramData" / "Onaccess");
    EngineTesting::WriteFile(m_root.DriveC() / "ProgramData" / "Onaccess" / "config.json", json);
  }
  // Only the "args" member of each matching call is kept, so a test can check the arguments by
  // position.
  std::vector<Json::Value> RealtimeCalls(const std::string& call) const {
    std::vector<Json::Value> found;
    std::ifstream in(m_root.DriveC() / "ProgramData" / "Onaccess" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json::Value value = RtpTesting::ParseJson(line);
      if (value["call"].asString() == call) found.push_back(value["args"]);
    }
    return found;
  }
  // m_rtp is registered under both its concrete type and its interface, because lookups are made
  // by either type.
  std::shared_ptr<RtpModule> RegisterRealtimeModule() {
    DiObjects::Register(m_rtp);
    DiObjects::Register<IRealtimeProtectionSDK>(m_rtp);
    return m_rtp;
  }

  Logging::Testing::LogCapture m_log;
  std::shared_ptr<Velqa::Tarvex::Testing::RecordingChecker> m_checker =
      std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  std::shared_ptr<Quarantine> m_binding;
  std::shared_ptr<FileExclusionService> m_exclusions;
  std::shared_ptr<QuarantineService> m_service;
  std::vector<Event> m_events;
};

TEST_F(QuarantineServiceTest, CopiedItemsAreAnnouncedListedAndDeleted) {
  const std::string name = Quarantined("C:\\Tmp\\x.bin", "content");
  const Event added = m_events.back();
  EXPECT_EQ(added.service, "quarantine");
  EXPECT_EQ(added.name, "OnItemAdded");
  const Json::Value& item = added.payload["data"];
  // The event data has ten members. utcTime is a 20-character text ending in Z, and sha256 is
  // fixed by the file's content.
  EXPECT_EQ(item.getMemberNames().size(), 10u);
  EXPECT_EQ(item["originalPath"], "C:\\Tmp\\x.bin");
  EXPECT_EQ(item["malware"], "Test.Sig");
  EXPECT_EQ(item["groupId"], "MANUALLY_ADDED");
  EXPECT_EQ(item["engineVersion"], "1.0");
  EXPECT_EQ(item["vdfVersion"], "2.0");
  EXPECT_EQ(item["type"], 1);
  EXPECT_EQ(item["sha256"], "ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73");
  EXPECT_TRUE(item["utcTime"].asString().ends_with("Z")) << item["utcTime"].asString();
  EXPECT_EQ(item["utcTime"].asString().size(), 20u);

  const Json::Value listed = Call("GetItems");
  ASSERT_EQ(listed["result"].size(), 1u);
  EXPECT_EQ(listed["result"][0], item);

  EXPECT_TRUE(Call("DeleteFromQuarantineAsync", Restore(name, 0)).isNull());
  EXPECT_EQ(m_events.back().name, "OnItemRemoved");
  EXPECT_EQ(m_events.back().payload["data"], name);
  // After the delete, the one copy has asked "Secure" and the one delete has asked "Admin", both
  // for caller 4242 and the same permission name.
  EXPECT_TRUE(Call("GetItems").isNull()) << "an empty quarantine lists nothing, not an empty array";
  EXPECT_EQ(m_checker->calls, (std::vector<Velqa::Tarvex::Testing::RecordingChecker::Call>{
                                  {"Secure", 4242, "configuration.change"}, {"Admin", 4242, "configuration.change"}}));

  // A missing source answers 2. Deleting an item that is already gone answers 1168, and an unknown
  // method answers 127.
  ExpectError("CopyToQuarantine", [] { Json::Value p; p["filePath"] = "C:\\Tmp\\missing.bin"; return p; }(), 2,
              "Copy file <C:\\Tmp\\missing.bin> to quarantine failed");
  ExpectError("DeleteFromQuarantine", Restore(name, 0), 1168, "Delete <" + name + "> from quarantine failed");
  ExpectError("Restore", Json::Value(), 127, "Method not found (Restore).");

  // Once the binding is unregistered, GetItems fails with 0x2110001, and constructing a service
  // throws.
  DiObjects::Register<IQuarantine>(nullptr);
  ExpectError("GetItems", Json::Value(), 0x2110001, "The quarantine library is not available");
  EXPECT_THROW(QuarantineService{nullptr}, std::system_error) << "nothing to register the item events with";
}

TEST_F(QuarantineServiceTest, GuardedMethodsAskTheCheckerFirstAndRefuseWithoutOne) {
  const std::string name = Quarantined("C:\\Tmp\\x.bin");
  m_checker->refuse = true;
  // While the checker refuses, each guarded call fails with 5 and the checker's own text.
  ExpectError("RestoreFromQuarantine", Restore(name, 1), 5, "refused by the test");
  ExpectError("DeleteFromQuarantine", Restore(name, 0), 5, "refused by the test");
  // With no checker at all, the call is refused and nothing is written at the destination. A
  // replayed request still goes through, and with options 0 it adds no exclusions.
  m_service->securityChecker = nullptr;
  ExpectError("RestoreFromQuarantineToPath", Restore(name, 1, "C:\\Other\\x.bin"), 5,
              "Administrator rights required");
  EXPECT_FALSE(fs::exists(Host("C:\\Other\\x.bin")));
  EXPECT_NO_THROW(Call("RestoreFromQuarantineToPathAsync", Restore(name, 0, "C:\\Other\\x.bin"), true))
      << "a replayed request skips the check";
  EXPECT_TRUE(fs::exists(Host("C:\\Other\\x.bin")));
  EXPECT_TRUE(m_exclusions->GetExcludedPaths().empty());
  Json::Value wrongType;
  wrongType["item"] = Json::Value(Json::objectValue);
  // "item" holds an object, so the replayed delete throws as soon as it reads the parameter.
  EXPECT_THROW(Call("DeleteFromQuarantine", wrongType, true), Json::Exception);
}

TEST_F(QuarantineServiceTest, AnUnknownItemIsNotFoundAndItsEventHasNoTracker) {
  // No tracker is registered, so besides the not-found error, the restore's usage event is
  // rejected and that is logged once.
  ExpectError("RestoreFromQuarantine", Restore("0123456789abcdef0123456789abcdef", 0), 1168,
              "Quarantine item <0123456789abcdef0123456789abcdef> not found");
  EXPECT_EQ(m_log.Count("Reject event <Quarantine OnItemRestored>"), 1u);
}

TEST_F(QuarantineServiceTest, ExclusionOptionsAddTheRestoredFilesNormalisedEntries) {
  const std::string hash = "ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73";
  struct Case {
    const char* method;
    std::uint32_t options;
    Strings paths, processes, hashes;
  } cases[] = {
      {"RestoreFromQuarantineWithExclusionOptions", 7, {"\\\\?\\C:\\Tmp\\x.bin"}, {"\\\\?\\C:\\Tmp\\x.bin"}, {hash}},
      {"RestoreFromQuarantineWithExclusionOptionsAsync", 8, {}, {}, {}},
      {"RestoreFromQuarantine", 1, {"\\\\?\\C:\\Tmp\\x.bin"}, {}, {}},
      {"RestoreFromQuarantineWithExclusionOptions", 4, {}, {}, {hash}},
  };
  auto tracker = std::make_shared<RecordingTracker>();
  DiObjects::Register<Velqa::IUsageEventTracker>(tracker);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.options));
    // Each round quarantines a fresh copy and removes the original, so the restore writes the file
    // back to its old place.
    const std::string name = Quarantined("C:\\Tmp\\x.bin", "content");
    fs::remove(Host("C:\\Tmp\\x.bin"));
    Json::Value payload = Restore(name, c.options);
    if (std::string(c.method) == "RestoreFromQuarantine") payload["addToExclusionList"] = true;
    EXPECT_TRUE(Call(c.method, payload).isNull());
    EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Tmp\\x.bin")), "content");
    EXPECT_EQ(m_exclusions->GetExcludedPaths(), c.paths);
    EXPECT_EQ(m_exclusions->GetExcludedProcesses(), c.processes);
    EXPECT_EQ(m_exclusions->GetExcludedHashes(), c.hashes);
    ASSERT_FALSE(tracker->posted.empty());
    const PostedEvent& posted = tracker->posted.back();
    EXPECT_EQ(posted.name, "Quarantine OnItemRestored");
    EXPECT_EQ(posted.properties, (Velqa::UsageEventProperties{{"Error Code", "0"},
                                                               {"Error Message", "Success"},
                                                               {"Hash", hash},
                                                               {"Custom destination", "true"}}));
    EXPECT_TRUE(posted.addCommon && posted.queue && !posted.evenWhenOff);
    // Removing this round's entries makes the next round start from empty lists.
    for (const auto& path : c.paths) m_exclusions->RemoveExcludedPath(path);
    for (const auto& process : c.processes) m_exclusions->RemoveExcludedProcess(process);
    for (const auto& h : c.hashes) m_exclusions->RemoveExcludedHash(h);
  }
}

TEST_F(QuarantineServiceTest, AFailedRestoreRemovesOnlyWhatItAdded) {
  auto tracker = std::make_shared<RecordingTracker>();
  DiObjects::Register<Velqa::IUsageEventTracker>(tracker);
  const std::string name = Quarantined("C:\\Tmp\\x.bin", "content");
  fs::remove(Host("C:\\Tmp\\x.bin"));
  // The user's own entries, written as users write them.
  m_exclusions->AddExcludedPath("C:\\Tmp\\x.bin");
  m_exclusions->AddExcludedHash("ED7002B439E9AC845F22357D822BAC1444730FBDB6016D3EC9432297B9EC9F73");
  const Strings hashesBefore = m_exclusions->GetExcludedHashes();
  Config(R"({"status": {"QuarantineRestore": 31}})");
  ExpectError("RestoreFromQuarantineWithExclusionOptions", Restore(name, 7), 31,
              "Restore <" + name + "> from quarantine failed");
  // The user's path stays, in its normalised long form, and the hashes are unchanged. The process
  // entry that this restore added is gone.
  EXPECT_EQ(m_exclusions->GetExcludedPaths(), Strings{"\\\\?\\C:\\Tmp\\x.bin"}) << "the user's exclusion stays";
  EXPECT_EQ(m_exclusions->GetExcludedHashes(), hashesBefore);
  EXPECT_TRUE(m_exclusions->GetExcludedProcesses().empty()) << "the restore's own addition goes";
  // Even a failed restore posts one usage event, with code 31 and the failure text.
  ASSERT_EQ(tracker->posted.size(), 1u);
  EXPECT_EQ(tracker->posted[0].properties.at("Error Code"), "31");
  EXPECT_TRUE(tracker->posted[0].properties.at("Error Message").starts_with("Restore <" + name + "> from quarantine failed"));
  EXPECT_EQ(tracker->posted[0].properties.at("Hash"), "ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73");
  EXPECT_EQ(tracker->posted[0].properties.at("Custom destination"), "true");
}

TEST_F(QuarantineServiceTest, RestoresIntoProtectedPlacesAreRefusedBeforeAnythingChanges) {
  auto module = RegisterRealtimeModule();
  // The last argument sets the kind of entry: 1 gives SelfProtected for the folder and anything
  // under it, matched case-insensitively, and 0 gives Protected. A sibling folder that only shares
  // the name prefix is NotProtected.
  ASSERT_EQ(module->ProtectPathFromModification(2, "C:\\Guarded", "", 1), 0u);
  ASSERT_EQ(module->ProtectPathFromModification(2, "\\\\?\\C:\\Logged\\", "", 0), 0u);
  struct Case {
    const char* path;
    RestorePathState state;
  } cases[] = {
      {"C:\\Guarded\\x.bin", RestorePathState::SelfProtected},
      {"C:\\guarded\\deep\\x.bin", RestorePathState::SelfProtected},
      {"C:\\Guarded", RestorePathState::SelfProtected},
      {"C:\\GuardedNot\\x.bin", RestorePathState::NotProtected},
      {"C:\\Logged\\x.bin", RestorePathState::Protected},
      {"C:\\Elsewhere\\x.bin", RestorePathState::NotProtected},
  };
  for (const auto& c : cases) EXPECT_EQ(m_service->IsRestorePathProtected(c.path), c.state) << c.path;

  const std::string name = Quarantined("C:\\Tmp\\x.bin");
  // The refusal answers 5 before anything changes: no file is written, no exclusion is added, and
  // the item stays in the quarantine.
  ExpectError("RestoreFromQuarantineToPathWithExclusionOptions", Restore(name, 7, "C:\\Guarded\\x.bin"), 5,
              "Restore to self-protected path <C:\\Guarded\\x.bin> is not allowed");
  EXPECT_FALSE(fs::exists(Host("C:\\Guarded\\x.bin")));
  EXPECT_TRUE(m_exclusions->GetExcludedPaths().empty());
  EXPECT_EQ(ItemNames(*m_binding), Strings{name});

  module->SetConfigurationFeatures({{0x10, false}});
  EXPECT_EQ(m_service->IsRestorePathProtected("C:\\Guarded\\x.bin"), RestorePathState::NotProtected)
      << "rights count only while file protection is on";
  // Once the module is unregistered, the check answers NotProtected.
  DiObjects::Register<RtpModule>(nullptr);
  EXPECT_EQ(m_service->IsRestorePathProtected("C:\\Guarded\\x.bin"), RestorePathState::NotProtected);
}

TEST_F(QuarantineServiceTest, OnlyAnInPlaceRestoreUnderAnEntryWithoutRightsIsUnprotected) {
  auto module = RegisterRealtimeModule();
  // An entry made with 0 under C:\Logged. No configurator is registered, so an unprotect attempt
  // shows only as the logged warning.
  ASSERT_EQ(module->ProtectPathFromModification(2, "C:\\Logged", "", 0), 0u);
  const std::string warning = "Could not unprotect <";
  const std::string inPlace = Quarantined("C:\\Logged\\x.bin");
  fs::remove(Host("C:\\Logged\\x.bin"));
  // After normalisation the long-form path with "sub\.." equals the original path, so this counts
  // as a restore in place and logs one warning.
  EXPECT_NO_THROW(Call("RestoreFromQuarantineToPath", Restore(inPlace, 0, "\\\\?\\C:\\Logged\\sub\\..\\x.bin")));
  EXPECT_EQ(m_log.Count(warning), 1u) << "the same path written another way is a restore in place";
  const std::string moved = Quarantined("C:\\Logged\\y.bin");
  // The y.bin item is restored to z.bin, which is not its original place, so the warning count
  // stays at one.
  EXPECT_NO_THROW(Call("RestoreFromQuarantineToPath", Restore(moved, 0, "C:\\Logged\\z.bin")));
  EXPECT_EQ(m_log.Count(warning), 1u) << "a restore elsewhere unprotects nothing";
}

TEST_F(QuarantineServiceTest, AlertItemsComeAfterTheModulesAndRestoreThroughBehaviourProtection) {
  const std::string name = Quarantined("C:\\Tmp\\x.bin");
  // With no alert service registered, both alert requests fail with 0x2110001, and the listing
  // still shows the module's single item.
  ExpectError("DeleteFromQuarantine", Restore("WardelAlert:7", 0), 0x2110001,
              "Wardel protection library is not available");
  ExpectError("RestoreFromQuarantine", Restore("WardelAlert:7", 0), 0x2110001,
              "Wardel protection library is not available");
  EXPECT_EQ(Call("GetItems")["result"].size(), 1u);

  auto wardel = std::make_shared<FakeWardel>();
  wardel->alerts.push_back({7, 0, L"C:\\Users\\u\\evil.exe", L"Behaviour.Sig"});
  DiObjects::Register<IWardelProtectionService>(wardel);
  // Alert items come after the module's items. Fields the alert lacks are empty strings, the time
  // is the epoch, and the type is 0.
  const Json::Value listed = Call("GetItems")["result"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["quaItemName"], name);
  Json::Value alert;
  alert["originalPath"] = "C:\\Users\\u\\evil.exe";
  alert["quaItemName"] = "WardelAlert:7";
  alert["malware"] = "Behaviour.Sig";
  for (const char* key : {"groupId", "os", "engineVersion", "vdfVersion"}) alert[key] = "";
  alert["utcTime"] = "1970-01-01T00:00:00Z";
  alert["type"] = 0;
  alert["sha256"] = "";
  EXPECT_EQ(listed[1], alert);

  // An empty id throws invalid_argument, and an id above 32 bits throws out_of_range. " 12x"
  // parses as 12, skipping the space and ignoring the trailing letter.
  EXPECT_THROW(Call("RestoreFromQuarantine", Restore("WardelAlert:", 0)), std::invalid_argument);
  EXPECT_THROW(Call("DeleteFromQuarantine", Restore("WardelAlert:4294967296", 0)), std::out_of_range);
  EXPECT_NO_THROW(Call("DeleteFromQuarantine", Restore("WardelAlert: 12x", 0)));
  EXPECT_EQ(wardel->deleted, std::vector<std::uint32_t>{12});

  // A failed rollback leaves the exclusions as they were before.
  m_exclusions->AddExcludedPath("C:\\Users\\u\\evil.exe");
  // The details carry the alert's path and an upper-case hash. The rollback is forced to fail with
  // 1359.
  wardel->binding->details = {L"C:\\Users\\u\\evil.exe", L"ED7002B439E9AC845F22357D822BAC1444730FBDB6016D3EC9432297B9EC9F73"};
  wardel->rollbackStatus = 1359;
  ExpectError("RestoreFromQuarantineWithExclusionOptions", Restore("WardelAlert:7", 7), 1359,
              "Restore from Wardel quarantine failed");
  // After the failed rollback only the user's path remains, normalised. The details went back, and
  // the unprotect warning is logged once because no configurator is registered.
  EXPECT_EQ(m_exclusions->GetExcludedPaths(), Strings{"\\\\?\\C:\\Users\\u\\evil.exe"});
  EXPECT_TRUE(m_exclusions->GetExcludedProcesses().empty());
  EXPECT_TRUE(m_exclusions->GetExcludedHashes().empty());
  EXPECT_EQ(wardel->binding->held, 0) << "the details went back to the module";
  EXPECT_EQ(m_log.Count("Could not unprotect <C:\\Users\\u\\evil.exe> because rtp configuration service is missing"), 1u);

  wardel->rollbackStatus = 0;
  // Once the rollback succeeds, options 6 leave the process entry in place.
  EXPECT_NO_THROW(Call("RestoreFromQuarantineWithExclusionOptions", Restore("WardelAlert:7", 6)));
  EXPECT_EQ(m_exclusions->GetExcludedProcesses(), Strings{"\\\\?\\C:\\Users\\u\\evil.exe"});

  // NotifyItemAdded sends an alert in the same JSON shape the listing uses.
  m_service->NotifyItemAdded(wardel->alerts[0]);
  EXPECT_EQ(m_events.back().payload["data"], alert);
  m_service->NotifyItemRemoved("WardelAlert:7");
  EXPECT_EQ(m_events.back().name, "OnItemRemoved");
}

TEST_F(QuarantineServiceTest, ModuleEventsReachOnlyALiveServiceWithASink) {
  auto service = std::make_shared<QuarantineService>(nullptr);
  Put("C:\\Tmp\\early.bin", "early");
  // The binding raises events even when no service has a callback. This first copy happens before
  // the new service has one, so it is not seen.
  ASSERT_EQ(m_binding->Copy("G", "C:\\Tmp\\early.bin", "Test.Sig", 1, "1", "1"), 0u) << "no sink yet: dropped";
  std::vector<std::string> seen;
  service->SetEventCallback([&](const std::string&, const std::string& name, const Json::Value&) {
    seen.push_back(name);
    return 1;
  });
  const std::string name = ItemNames(*m_binding).at(0);
  ASSERT_EQ(m_binding->Delete(name), 0u);
  EXPECT_EQ(seen, Strings{"OnItemRemoved"});
  // Once both services are released, the module still copies without error, and nothing further
  // reaches the callback.
  service.reset();
  m_service.reset();
  Put("C:\\Tmp\\late.bin", "late");
  ASSERT_EQ(m_binding->Copy("G", "C:\\Tmp\\late.bin", "Test.Sig", 1, "1", "1"), 0u) << "the service is gone";
  EXPECT_EQ(seen, Strings{"OnItemRemoved"});
}

// Every method with its guard; the checker refuses and every parameter has the
// wrong type, so a guarded method must fail with 5 before reading them.
TEST_F(QuarantineServiceTest, EachMethodAsksItsGuardBeforeReadingParameters) {
  const struct {
    const char* method;
    const char* check;  // empty: none
  } cases[] = {
      {"CopyToQuarantine", "Secure"},
      {"CopyToQuarantineAsync", "Secure"},
      {"MigrateToQuarantine", "Secure"},
      {"MigrateToQuarantineAsync", "Secure"},
      {"RestoreFromQuarantine", "Secure"},
      {"RestoreFromQuarantineAsync", "Secure"},
      {"RestoreFromQuarantineToPath", "Secure"},
      {"RestoreFromQuarantineToPathAsync", "Secure"},
      {"RestoreFromQuarantineWithExclusionOptions", "Secure"},
      {"RestoreFromQuarantineWithExclusionOptionsAsync", "Secure"},
      {"RestoreFromQuarantineToPathWithExclusionOptions", "Secure"},
      {"RestoreFromQuarantineToPathWithExclusionOptionsAsync", "Secure"},
      {"DeleteFromQuarantine", "Admin"},
      {"DeleteFromQuarantineAsync", "Admin"},
      {"GetItems", ""},
  };
  Json::Value wrong;
  // Every parameter the methods read is set to an object, so reading any of them throws.
  for (const char* key : {"filePath", "malware", "type", "engineVersion", "vdfVersion", "currentFilePath",
                          "originalFilePath", "item", "destinationPath", "addToExclusionList"})
    wrong[key] = Json::Value(Json::objectValue);
  m_checker->refuse = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    m_checker->calls.clear();
    // A guarded method must fail with 5 after exactly one checker call with its own strength. An
    // unguarded method may throw while reading, but it never calls the checker.
    if (*c.check) {
      ExpectError(c.method, wrong, 5, "refused by the test");
      EXPECT_EQ(m_checker->calls, (std::vector<Velqa::Tarvex::Testing::RecordingChecker::Call>{
                                      {c.check, 4242, "configuration.change"}}));
    } else {
      try {
        Call(c.method, wrong);
      } catch (const Json::Exception&) {  // the parameters were read
      }
      EXPECT_TRUE(m_checker->calls.empty());
    }
  }
}

TEST_F(QuarantineServiceTest, FailuresCarryTheirCodeCategoryAndText) {
  const std::error_category& tvx = Velqa::TarvexSdk::TvxErrors::TvxCategory::Instance();
  const std::error_category& system = Platform::Win32Category();
  auto wardel = std::make_shared<FakeWardel>();
  DiObjects::Register<IWardelProtectionService>(wardel);
  const std::string name = Quarantined("C:\\Tmp\\x.bin");
  fs::create_directories(m_root.DriveC() / "Users" / "alice" / "Desktop");
  const auto payload = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value value(Json::objectValue);
    for (const auto& [key, member] : members) value[key] = member;
    return value;
  };
  const struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* method;
    Json::Value payload;
    int code;
    const std::error_category* category;
    std::string text;
  } cases[] = {
      {"copy of a missing file", {}, "CopyToQuarantine",
       payload({{"filePath", "C:\\Users\\alice\\Desktop\\gone.bin"}}), 2, &tvx,
       "Copy file <C:\\Users\\X\\Desktop\\gone.bin> to quarantine failed"},
      {"migration of a missing file", {}, "MigrateToQuarantine",
       payload({{"currentFilePath", "C:\\Users\\alice\\Desktop\\gone.bin"}, {"originalFilePath", "C:\\Docs\\a.bin"}}),
       2, &tvx, "Migrate <C:\\Users\\X\\Desktop\\gone.bin> to quarantine failed"},
      {"listing", [&] { Config(R"({"status": {"QuarantineGetItems": 31}})"); }, "GetItems", Json::Value(), 31, &tvx,
       "Get quarantine items failed"},
      {"alert listing", [&] { Config("{}"), wardel->listStatus = 1359; }, "GetItems", Json::Value(), 1359,
       &g_wardelCategory, "Get Wardel quarantine items failed"},
      {"fetch of the item", [&] { Config(R"({"status": {"QuarantineGetItem": 31}})"); }, "RestoreFromQuarantine",
       payload({{"item", name}}), 31, &tvx, "Failed to retrieve quarantine item <" + name + ">"},
      {"unknown item", [&] { Config("{}"); }, "RestoreFromQuarantine",
       payload({{"item", "0123456789abcdef0123456789abcdef"}}), 1168, &system,
       "Quarantine item <0123456789abcdef0123456789abcdef> not found"},
      {"module restore", [&] { Config(R"({"status": {"QuarantineRestoreTo": 31}})"); },
       "RestoreFromQuarantineToPath", payload({{"item", name}, {"destinationPath", "C:\\Other\\x.bin"}}), 31, &tvx,
       "Restore <" + name + "> from quarantine failed"},
      {"delete", [&] { Config("{}"); }, "DeleteFromQuarantine", payload({{"item", "0123456789abcdef0123456789abcdef"}}),
       1168, &tvx, "Delete <0123456789abcdef0123456789abcdef> from quarantine failed"},
      {"alert delete", [&] { wardel->deleteStatus = 1359; }, "DeleteFromQuarantine", payload({{"item", "WardelAlert:7"}}),
       1359, &g_wardelCategory, "Delete alert id <7> from Wardel quarantine failed"},
      {"alert details", [&] { wardel->binding->status = 3; }, "RestoreFromQuarantine",
       payload({{"item", "WardelAlert:7"}, {"addToExclusionList", true}}), 3, &g_wardelCategory,
       "Wardel protection GetAlertDetails failed for alert id <7>"},
      {"alert details without the module", [&] { wardel->withBinding = false; }, "RestoreFromQuarantine",
       payload({{"item", "WardelAlert:7"}, {"addToExclusionList", true}}), 8, &g_wardelCategory,
       "Wardel protection GetAlertDetails failed for alert id <7>"},
      {"alert rollback", [&] { wardel->rollbackStatus = 1359; }, "RestoreFromQuarantine",
       payload({{"item", "WardelAlert:7"}}), 1359, &g_wardelCategory, "Restore from Wardel quarantine failed"},
      {"unknown method", {}, "Restore", Json::Value(), 127, &system, "Method not found (Restore)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arrange) c.arrange();
    const std::system_error error = Failure(c.method, c.payload);
    EXPECT_EQ(error.code().value(), c.code) << error.what();
    EXPECT_EQ(&error.code().category(), c.category) << error.code().category().name();
    EXPECT_TRUE(std::string(error.what()).starts_with(c.text)) << error.what();
  }
  // Only the "alert delete" case reached the fake's delete, recording 7. Only "alert rollback"
  // reached a rollback: the two details cases set addToExclusionList and fail while fetching
  // details, before any rollback.
  EXPECT_EQ(ItemNames(*m_binding), Strings{name}) << "no failure touched the item";
  EXPECT_FALSE(fs::exists(Host("C:\\Other\\x.bin")));
  EXPECT_TRUE(wardel->deleted == std::vector<std::uint32_t>{7});
  EXPECT_EQ(wardel->rollbacks, 1);
}

TEST_F(QuarantineServiceTest, AnUnverifiableTargetIsRefusedBeforeAnythingChanges) {
  RegisterRealtimeModule();
  const std::string name = Quarantined("C:\\Tmp\\x.bin");
  fs::remove(Host("C:\\Tmp\\x.bin"));
  // Listing the protected paths fails with 31, so the target cannot be checked. It answers
  // Unverifiable and the restore is refused with 5, changing nothing.
  RealtimeConfig(R"({"status": {"RtpListPathsProtectedFromModificationV3": 31}})");
  EXPECT_EQ(m_service->IsRestorePathProtected("C:\\Tmp\\x.bin"), RestorePathState::Unverifiable);
  ExpectError("RestoreFromQuarantineWithExclusionOptions", Restore(name, 7), 5,
              "Restore to unverifiable path <C:\\Tmp\\x.bin> is not allowed");
  EXPECT_FALSE(fs::exists(Host("C:\\Tmp\\x.bin")));
  EXPECT_TRUE(m_exclusions->GetExcludedPaths().empty());
  EXPECT_EQ(ItemNames(*m_binding), Strings{name});
}

TEST_F(QuarantineServiceTest, AnInPlaceRestoreUnprotectsThroughTheConfiguratorAndItsFailureFailsTheRequest) {
  RegisterRealtimeModule();
  ASSERT_EQ(m_rtp->ProtectPathFromModification(2, "C:\\Logged", "", 0), 0u);
  // With a configurator registered, an in-place restore under an entry made with 0 asks the
  // real-time module to unprotect the path.
  DiObjects::Register<IRealTimeProtectionConfiguratorService>(
      std::make_shared<RealTimeProtectionConfiguratorService>());
  const std::string name = Quarantined("C:\\Logged\\x.bin", "content");
  fs::remove(Host("C:\\Logged\\x.bin"));
  // The target counts as protected, and lifting it fails.
  RealtimeConfig(
      R"({"status": {"RtpIsPathProtectedFromModificationV3": 0, "RtpUnprotectPathFromModificationV3": 31}})");
  // The unprotect is forced to fail with 31 and the request throws. The file is already back by
  // then, and the unprotect was asked once for its path. No warning is logged, because the failure
  // is reported through the exception instead.
  EXPECT_THROW(Call("RestoreFromQuarantine", Restore(name, 0)), std::exception);
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Logged\\x.bin")), "content") << "the file is back all the same";
  const auto unprotected = RealtimeCalls("RtpUnprotectPathFromModificationV3");
  ASSERT_EQ(unprotected.size(), 1u);
  EXPECT_EQ(unprotected[0][1], "C:\\Logged\\x.bin");
  EXPECT_EQ(m_log.Count("Could not unprotect <"), 0u);
}

TEST_F(QuarantineServiceTest, ARestoreToAnotherPlaceIsACustomDestinationAndLeavesTheQuarantine) {
  auto tracker = std::make_shared<RecordingTracker>();
  DiObjects::Register<Velqa::IUsageEventTracker>(tracker);
  const std::string name = Quarantined("C:\\Tmp\\x.bin", "content");
  // A restore to another place removes the item from the quarantine and posts "Custom destination"
  // as "false", while in-place restores elsewhere in these tests post "true".
  EXPECT_TRUE(Call("RestoreFromQuarantineToPathWithExclusionOptions", Restore(name, 0, "C:\\Other\\x.bin")).isNull());
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Other\\x.bin")), "content");
  EXPECT_EQ(m_events.back().name, "OnItemRemoved");
  EXPECT_EQ(m_events.back().payload["data"], name);
  ASSERT_EQ(tracker->posted.size(), 1u);
  EXPECT_EQ(tracker->posted[0].properties.at("Custom destination"), "false");
  EXPECT_TRUE(Call("GetItems").isNull());
}

TEST_F(QuarantineServiceTest, AnItemFromADevicePathIsRestoredInPlaceUnderItsLongForm) {
  RegisterRealtimeModule();
  ASSERT_EQ(m_rtp->ProtectPathFromModification(2, "C:\\Logged", "", 0), 0u);
  Put("C:\\Tmp\\m.bin", "moved");
  Json::Value migrate;
  migrate["currentFilePath"] = "C:\\Tmp\\m.bin";
  migrate["originalFilePath"] = "\\\\.\\C:\\Logged\\m.bin";
  migrate["malware"] = "Test.Sig";
  // Migrating moves the file rather than copying it, and the item keeps the original path in its
  // device form.
  EXPECT_TRUE(Call("MigrateToQuarantine", migrate).isNull());
  EXPECT_FALSE(fs::exists(Host("C:\\Tmp\\m.bin")));
  const std::string name = m_events.back().payload["data"]["quaItemName"].asString();
  EXPECT_EQ(m_events.back().payload["data"]["originalPath"], "\\\\.\\C:\\Logged\\m.bin");
  // The original's device path and this destination count as the same place, so the restore is in
  // place and tries to unprotect C:\Logged\m.bin.
  EXPECT_NO_THROW(Call("RestoreFromQuarantineToPath", Restore(name, 0, "C:\\Logged\\m.bin")));
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Logged\\m.bin")), "moved");
  EXPECT_EQ(m_log.Count("Could not unprotect <C:\\Logged\\m.bin> because rtp configuration service is missing"), 1u)
      << "the original location, written as a device path, is the destination";
}

TEST_F(QuarantineServiceTest, AReceiverThatThrowsNeverReachesTheModule) {
  // A receiver that throws does not fail the call: the copy still answers null.
  m_service->SetEventCallback([](const std::string&, const std::string&, const Json::Value&) -> int {
    throw std::runtime_error("receiver failed");
  });
  Put("C:\\Tmp\\x.bin", "content");
  Json::Value copy;
  copy["filePath"] = "C:\\Tmp\\x.bin";
  EXPECT_TRUE(Call("CopyToQuarantine", copy).isNull());
  const Strings names = ItemNames(*m_binding);
  ASSERT_EQ(names.size(), 1u);
  // A receiver that throws a non-exception value does not fail the call either, and the delete
  // still removes the item.
  m_service->SetEventCallback([](const std::string&, const std::string&, const Json::Value&) -> int { throw 1; });
  EXPECT_NO_THROW(Call("DeleteFromQuarantine", Restore(names[0], 0)));
  EXPECT_TRUE(ItemNames(*m_binding).empty());
}

TEST_F(QuarantineServiceTest, WithoutAnExclusionServiceARestoreAddsNothing) {
  // A service built with no exclusion service restores with options 7 and adds nothing to the
  // exclusion lists the fixture keeps.
  m_service = std::make_shared<QuarantineService>(nullptr);
  m_service->securityChecker = m_checker;
  Put("C:\\Tmp\\x.bin", "content");
  ASSERT_EQ(m_binding->Copy("MANUALLY_ADDED", "C:\\Tmp\\x.bin", "Test.Sig", 1, "1.0", "1.0"), 0u);
  fs::remove(Host("C:\\Tmp\\x.bin"));
  EXPECT_TRUE(Call("RestoreFromQuarantineWithExclusionOptions", Restore(ItemNames(*m_binding).at(0), 7)).isNull());
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Tmp\\x.bin")), "content");
  EXPECT_TRUE(m_exclusions->GetExcludedPaths().empty());
  EXPECT_TRUE(m_exclusions->GetExcludedProcesses().empty());
  EXPECT_TRUE(m_exclusions->GetExcludedHashes().empty());
}

TEST_F(QuarantineServiceTest, AnAlertRestoreThatCannotAddItsExclusionsTakesBackWhatItAdded) {
  auto wardel = std::make_shared<FakeWardel>();
  DiObjects::Register<IWardelProtectionService>(wardel);
  m_exclusions->AddExcludedPath("C:\\Users\\u\\evil.exe");
  // The alert's hash is malformed. The request fails with 87 before any rollback, the process
  // entry it added is taken back, and the details are returned.
  wardel->binding->details = {L"C:\\Users\\u\\evil.exe", L"not a hash"};
  ExpectError("RestoreFromQuarantineWithExclusionOptions", Restore("WardelAlert:7", 7), 87, "Invalid hash format");
  EXPECT_EQ(m_exclusions->GetExcludedPaths(), Strings{"\\\\?\\C:\\Users\\u\\evil.exe"}) << "the user's own entry";
  EXPECT_TRUE(m_exclusions->GetExcludedProcesses().empty()) << "the restore's own addition goes";
  EXPECT_TRUE(m_exclusions->GetExcludedHashes().empty());
  EXPECT_EQ(wardel->rollbacks, 0);
  EXPECT_EQ(wardel->binding->held, 0);
}

TEST(QuarantineServiceHelpers, PathsAndAlertIds) {
  struct SamePath {
    const char *first, *second;
    bool same;
  } paths[] = {
      {"C:\\Tmp\\x.bin", "\\\\?\\C:\\Tmp\\x.bin", true},
      {"C:\\Tmp\\sub\\..\\x.bin", "C:\\Tmp\\x.bin", true},
      {"C:/Tmp/./x.bin", "C:\\Tmp\\x.bin", true},
      {"C:\\Tmp\\\\x.bin", "C:\\Tmp\\x.bin", true},
      {"C:\\tmp\\x.bin", "C:\\Tmp\\x.bin", false},
      {"C:\\Tmp\\x.bin", "D:\\Tmp\\x.bin", false},
      {"C:\\..\\x.bin", "C:\\x.bin", true},
      {"Tmp\\x.bin", "C:\\Tmp\\x.bin", false},
  };
  // Long-path prefixes, "." and ".." segments, forward slashes and doubled separators all
  // normalise away. A ".." above the drive root stays at the root. Case and drive letters matter,
  // and a relative path never equals an absolute one.
  for (const auto& c : paths) EXPECT_EQ(IsSamePath(c.first, c.second), c.same) << c.first << " " << c.second;

  struct Id {
    const char* text;
    std::uint32_t id;
  } ids[] = {{"7", 7}, {"  42", 42}, {"+5x", 5}, {"4294967295", 4294967295u}, {"-1", 4294967295u}, {"007", 7}};
  // Leading spaces, a plus sign, leading zeros and trailing text are accepted. "-1" wraps to
  // 4294967295, and "0x" reads as 0.
  for (const auto& c : ids) EXPECT_EQ(ParseAlertId(c.text), c.id) << c.text;
  for (const char* text : {"", " ", "x1", "-"}) EXPECT_THROW(ParseAlertId(text), std::invalid_argument) << text;
  EXPECT_EQ(ParseAlertId("0x"), 0u);
  // Values beyond 32 bits, whether positive or negative, throw out_of_range. Text with no digits
  // to start from throws invalid_argument.
  for (const char* text : {"4294967296", "99999999999999999999999", "-4294967296"})
    EXPECT_THROW(ParseAlertId(text), std::out_of_range) << text;

  // The prefix check is case-sensitive and needs the colon, and it accepts the prefix with no id
  // after it.
  EXPECT_TRUE(IsAlertItem("WardelAlert:"));
  EXPECT_FALSE(IsAlertItem("WardelAlert"));
  EXPECT_FALSE(IsAlertItem("wardelalert:1"));
}

}  // namespace
}  // namespace QuarantineTesting
