#pragma once
// One usage event becomes one POST to the Mixpanel track endpoint over HTTPS,
// with up to three attempts, over a polled libcurl transfer that can be aborted.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <curl/curl.h>

namespace Velqa::MixpanelUserTracker {

using EventProperties = std::map<std::string, std::string>;
using OnErrorCallback = std::function<void(const char* error)>;

// Tracking projects.
inline constexpr std::int32_t kProjectUndecided = 0;
inline constexpr std::int32_t kProjectDev = 1;
inline constexpr std::int32_t kProjectProd = 2;

class IMixpanelEventDispatcher {
 public:
  virtual ~IMixpanelEventDispatcher() = default;
  // Failures go to onError; credentials are "user:password".
  virtual void Dispatch(const std::string& eventName, const EventProperties& properties,
                        const std::string& proxyServer, std::int32_t proxyPort, const std::string& proxyCredentials,
                        const OnErrorCallback& onError) = 0;
  // A transfer under way stops within about 100 ms; later dispatches do nothing.
  virtual void Abort() = 0;
};

class AbortedException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// One easy handle and one multi handle; every operation answers libcurl's code.
class CurlRequestAdapter {
 public:
  // Throws "Failed to initialize curl request handle" / "... multi handle".
  CurlRequestAdapter();
  virtual ~CurlRequestAdapter() = default;
  virtual CURLMcode AddHandle();
  virtual CURLMcode Perform(int& runningTransfers);
  virtual CURLMcode Wait(int timeoutMs);
  virtual CURLMcode RemoveHandle();
  virtual CURLcode GetResponseCode(long& code);
  virtual CURLcode SetOption(CURLoption option, long value);
  virtual CURLcode SetOption(CURLoption option, void* value);
  virtual CURLcode SetCallback(CURLoption option, curl_write_callback value);
  virtual CURLcode SetLargeOption(CURLoption option, curl_off_t value);
  virtual CURLcode SetOption(CURLoption option, const std::string& value);
  // The PEM certificates of the machine's trusted roots.
  virtual CURLcode SetCaBlob(const std::string& pem);

 private:
  std::shared_ptr<CURL> m_easy;
  std::shared_ptr<CURLM> m_multi;
};

class HttpRequest {
 public:
  // Without an adapter a new one is made.
  explicit HttpRequest(std::uint64_t timeoutMs, std::shared_ptr<CurlRequestAdapter> adapter = nullptr);
  // The HTTP status, 0 without an answer; throws AbortedException once the flag is set.
  long Post(const std::string& url, const std::string& body, const std::string& contentType,
            const std::string& proxyServer, std::uint32_t proxyPort, const std::string& proxyCredentials,
            const std::atomic<bool>& abort);

 private:
  std::uint64_t m_timeoutMs;
  std::shared_ptr<CurlRequestAdapter> m_adapter;
};

class MixpanelEventDispatcher : public IMixpanelEventDispatcher {
 public:
  // Throws for a failed start of OpenSSL.
  MixpanelEventDispatcher(std::int32_t project, std::string distinctId);
  ~MixpanelEventDispatcher() override;

  void Dispatch(const std::string& eventName, const EventProperties& properties, const std::string& proxyServer,
                std::int32_t proxyPort, const std::string& proxyCredentials,
                const OnErrorCallback& onError) override;
  void Abort() override;

  // The event's JSON text, as it goes after "data=".
  std::string BuildEventJson(const std::string& eventName, const EventProperties& properties);

 protected:
  virtual long PostRequest(const std::string& url, const std::string& body, const std::string& contentType,
                           const std::string& proxyServer, std::int32_t proxyPort,
                           const std::string& proxyCredentials);
  virtual std::string GetOsVersion();

 private:
  std::string m_token;
  std::string m_distinctId;
  std::atomic<bool> m_abort{false};
};

// The project's token from "Mixpanel.Token.DEV" / "Mixpanel.Token.PROD"; empty for an unknown project.
std::string GetProjectToken(std::int32_t project);

}  // namespace Velqa::MixpanelUserTracker
