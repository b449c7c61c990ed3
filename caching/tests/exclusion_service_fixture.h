/*
 * Runs the exclusion service in-process over a real FileExclusion and the settings file. A
 * recording security checker, an event sink that collects events, and a realtime module that
 * records each exclusion sync surround it. SetUp builds the service, points the module's context
 * at it and registers the module through DiObjects; TearDown clears the registrations. Call sends
 * a message either directly from caller 4242 or as a replayed message inside a ReplayScope.
 * ExpectError checks the system_error that a failing call throws.
 */
#pragma once
// The exclusion services in-process over a real exclusion store and the real
// settings file, with a recording checker, event sink and real-time module.

#include <gtest/gtest.h>

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "caching/exclusion_initialization.h"
#include "caching/file_exclusion_service.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"
#include "service/realtime_protection_sdk.h"
#include "service/request_check.h"
#include "service/tests/recording_checker.h"

namespace Velqa::Tarvex::Testing {

using Strings = std::vector<std::string>;

// One emitted event; the defaulted equality lets tests compare whole lists of events at once.
struct Event {
  std::string service, name;
  Json::Value payload;
  bool operator==(const Event&) const = default;
};

// Records each sync and, from inside it, reads the path and process lists back
// through the service's callback, as the module does.
class RecordingRealtimeModule : public IRealtimeProtectionSDK {
 public:
  // The counts from the change notice, plus the path and process lists read back during the same
  // sync.
  struct Sync {
    int paths, hashes, processes;
    Strings pathsRead, processesRead;
    bool operator==(const Sync&) const = default;
  };

  bool IsConfigurationFeatureOn(DWORD) override { return false; }
  DWORD GetNamedPipeConnectionInformation(HANDLE, std::shared_ptr<NamedPipeConnectionInformationV3>&) override {
    return 1;
  }
  void SetConfigurationFeatures(const std::vector<ConfigurationFeature>&) override {}
  DWORD Stop() override { return 0; }
  // Reads both lists through the service's own callback before returning, so each record shows
  // what the service served at that moment. The sync's result is status, which tests can set to
  // nonzero.
  DWORD SyncExclusionLists(const ExclusionListsChanged& changed) override {
    syncs.push_back({changed.paths, changed.hashes, changed.processes, Read(Configuration::ExclusionListType::Path),
                     Read(Configuration::ExclusionListType::Process)});
    return status;
  }

  Strings Read(Configuration::ExclusionListType type) const {
    std::uint64_t count = 99;
    Caching::ReleaseCStringArrayFunction release = nullptr;
    // The callback fills count, returns the array and hands back the function that frees it;
    // release is called with that same array and count.
    char** strings = FileExclusionService::GetExclusionListCallback(context, static_cast<std::int32_t>(type), &count, &release);
    // Copies the texts before release frees the array.
    Strings texts(strings, strings + count);
    release(strings, count);
    return texts;
  }

  // Set to the service in SetUp; the callback uses it to reach that service.
  void* context = nullptr;
  DWORD status = 0;
  std::vector<Sync> syncs;
};

class ExclusionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_checker = std::make_shared<RecordingChecker>();
    m_service = Make(m_exclusion);
    // The module reads lists through this raw pointer, which stays valid because m_service holds
    // the service for the whole test.
    m_module->context = m_service.get();
    DiObjects::Register<IRealtimeProtectionSDK>(m_module);
  }
  void TearDown() override { DiObjects::Clear(); }

  std::shared_ptr<FileExclusionService> Make(std::shared_ptr<Caching::FileExclusion> exclusion) {
    auto service = std::make_shared<FileExclusionService>(std::move(exclusion));
    service->securityChecker = m_checker;
    service->SetEventCallback(Sink());
    return service;
  }
  Messaging::EventSink Sink() {
    // Records every event and answers 1.
    return [this](const std::string& service, const std::string& name, const Json::Value& payload) {
      m_events.push_back({service, name, payload});
      return 1;
    };
  }

  static Json::Value Payload(const char* name, const std::string& value) {
    Json::Value payload(Json::objectValue);
    payload[name] = value;
    return payload;
  }
  // Builds the {"result": text} payload that a successful call returns.
  static Json::Value Result(const std::string& text) { return Payload("result", text); }
  // The list form, {"result": [texts]}.
  static Json::Value Result(const Strings& texts) {
    Json::Value list(Json::arrayValue);
    for (const auto& text : texts) list.append(text);
    Json::Value payload(Json::objectValue);
    payload["result"] = list;
    return payload;
  }

  Json::Value Call(Messaging::IService& service, const std::string& method, const Json::Value& payload = Json::Value(),
                   bool replayed = false) {
    // A direct call comes from caller 4242, with the replay flag off.
    if (!replayed) return service.HandleMessage(method, payload, 4242, false);
    // As the recorder replays it: inside a batch that passed the strongest check.
    Tarvex::ReplayScope batch({Tarvex::CheckStrength::CheckUninstallRequest, 4242, 1});
    return service.HandleMessage(method, payload, 0, true);
  }
  // The call fails with `code` and a text that begins with `text` (the system
  // error appends its category's message).
  void ExpectError(Messaging::IService& service, const std::string& method, const Json::Value& payload, int code,
                   const std::string& text, bool replayed = false) {
    try {
      Call(service, method, payload, replayed);
      // Reached only if no exception was thrown; other exception types propagate and fail the
      // test.
      ADD_FAILURE() << method << " succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), code) << method;
      const std::string what = e.what();
      // Accepts either the bare text or the text followed by ": " and the category's message.
      EXPECT_TRUE(what == text || what.starts_with(text + ": ")) << method << ": " << what;
    }
  }

  static Strings Stored(const std::string& key) { return Caching::ReadStringListSetting(GetAppSettingsStorage(), key); }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  // The store that the fixture's service works on; Make can build further services over other
  // stores.
  std::shared_ptr<Caching::FileExclusion> m_exclusion = std::make_shared<Caching::FileExclusion>(nullptr);
  std::shared_ptr<RecordingChecker> m_checker;
  std::shared_ptr<RecordingRealtimeModule> m_module = std::make_shared<RecordingRealtimeModule>();
  std::shared_ptr<FileExclusionService> m_service;
  std::vector<Event> m_events;
};

}  // namespace Velqa::Tarvex::Testing
