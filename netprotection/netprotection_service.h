#pragma once
// The internal service "netprotection": switches web protection, relays the
// module's status, and lets clients decide TLS handshakes (answered within the
// callback time-out while the module waits) and HTTP requests (answered later).
// The web filter's callbacks are plain functions that find the service through
// DiObjects at the moment of the call.

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <json/value.h>

#include "netprotection/abi/webfilter_abi.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class NetProtectionWrapper;

// A client's verdict; only 1 and 2 reach the module unchanged.
using FilterAction = std::int32_t;

// A client's answers, read from the request's parameters: a member that is
// absent reads as 0; one of another JSON type throws the JSON library's error.
struct TlsVerdictAnswer {
  std::uint64_t tag = 0;
  FilterAction action = 0;
};
struct HttpVerdictAnswer {
  std::uint64_t connectionId = 0;
  std::uint64_t requestId = 0;
  FilterAction action = 0;
};
TlsVerdictAnswer ReadTlsVerdictAnswer(const Json::Value& parameters);
HttpVerdictAnswer ReadHttpVerdictAnswer(const Json::Value& parameters);

class NetProtectionService final : public INetProtectionService {
 public:
  // Needs the wrapper in DiObjects (system error 1243 otherwise).
  NetProtectionService();
  ~NetProtectionService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void OnSubscribe(std::uint32_t clientPid, const std::string& eventName) override;
  void SetEventCallback(Messaging::EventSink sink) override;

  void StartProtection() override;
  void StopProtection();
  bool IsActive() override;
  void SetOnTlsHandshakeResult(std::uint64_t tag, FilterAction action);
  void SetOnHttpRequestResult(std::uint64_t connectionId, std::uint64_t requestId, FilterAction action);

  // Bounds the TLS waits that begin afterwards; -1 is 4294967295 ms.
  void SetCallbackTimeout(std::uint32_t milliseconds);

  // Sends one event of this service; the number of connections that took it.
  int Publish(const std::string& event, const Json::Value& payload);

  // The TLS verdict: waits for the first client answer, at most the time-out.
  NetProtection::CallbackDefinition::ActionOnDetection AwaitTlsVerdict(
      const NetProtection::CallbackDefinition::NewTlsHandshakeInfo& info);
  // Publishes the request; without subscribers hands the module 0 at once.
  NetProtection::CallbackDefinition::ActionOnDetectionAsync AnnounceHttpRequest(
      const NetProtection::CallbackDefinition::HttpRequestInfo& info);

  // Verdicts waited for now (for tests and benchmarks).
  std::size_t PendingVerdicts();

 private:
  using Promise = std::shared_ptr<std::promise<FilterAction>>;
  // A mutex a shard: entering and answering verdicts takes no global lock.
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::uint64_t, Promise> entries;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::uint64_t tag) { return m_shards[tag % kShards]; }
  void RemoveVerdict(std::uint64_t tag);

  Messaging::EventSink m_sink;
  std::atomic<std::uint32_t> m_callbackTimeout{1000};
  std::recursive_mutex m_protectionLock;
  bool m_started = false;
  std::atomic<std::uint64_t> m_nextTag{1};
  std::array<Shard, kShards> m_shards;
};

// The module's callbacks, as the wrapper hands them to the module.
NetProtection::CallbackDefinition::ActionOnDetection NewTlsHandshakeCallback(
    const NetProtection::CallbackDefinition::NewTlsHandshakeInfo* info);
NetProtection::CallbackDefinition::ActionOnDetectionAsync HttpRequestCallback(
    const NetProtection::CallbackDefinition::HttpRequestInfo* info);
NetProtection::CallbackDefinition::ActionOnDetection FileDetectionCallback(
    const NetProtection::CallbackDefinition::DetectionInfoOnFileDetection* info);
NetProtection::CallbackDefinition::ActionOnDetection BlacklistedCallback(
    const NetProtection::CallbackDefinition::DetectionInfoOnBlacklisted* info);
NetProtection::CallbackDefinition::ActionOnDetection WebContentCategoryCallback(
    const NetProtection::CallbackDefinition::DetectionInfoOnWebContentCategoryMatch* info);
NetProtection::CallbackDefinition::ActionOnDetection InvalidCertificateCallback(
    const NetProtection::CallbackDefinition::DetectionInfoInvalidCertificate* info);
NetProtection::CallbackDefinition::ActionOnDetection OldTlsProtocolCallback(
    const NetProtection::CallbackDefinition::DetectionInfoOldTlsProtocol* info);
void EccNotSupportedCallback(const NetProtection::CallbackDefinition::EccNotSupportedInfo* info);

// The registered service; empty before its registration and after the stop.
std::shared_ptr<NetProtectionService> FindNetProtectionService();

}  // namespace Velqa::Tarvex
