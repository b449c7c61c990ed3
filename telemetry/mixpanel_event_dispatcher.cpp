/*
 * Sends one usage event as a form-encoded HTTPS POST. MixpanelEventDispatcher builds the JSON
 * event, wraps it as "data=...&ip=1", and gives it to a fresh HttpRequest on each of up to three
 * attempts. HttpRequest sets libcurl options through a CurlRequestAdapter, which holds one easy
 * handle and one multi handle. It then polls the multi handle until the transfer finishes, times
 * out or the shared abort flag is raised. The dispatcher's m_abort flag is read by each transfer,
 * so Abort ends the transfer in progress and turns later dispatches into no-ops.
 */
#include "telemetry/mixpanel_event_dispatcher.h"

#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "telemetry_sdk/core/open_ssl_init.h"
#include "telemetry_sdk/core/transfer.h"

namespace Velqa::MixpanelUserTracker {
namespace {
const Logging::Logger g_log("Tarvex");

// This limit applies to each attempt: 300000 ms is five minutes, so with three attempts one
// Dispatch can block for about fifteen minutes on a stalled endpoint.
constexpr std::uint64_t kRequestTimeoutMs = 300000;
constexpr int kAttempts = 3;
constexpr char kContentType[] = "application/x-www-form-urlencoded";

// The write callback claims every byte, so libcurl treats the response body as consumed and
// discards it; returning less than size * count would make libcurl fail the transfer with a write
// error.
size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// The undecided project falls through to the production key, so events sent before a decision use
// the production token; any other number gives an empty token.
std::string GetProjectToken(std::int32_t project) {
  switch (project) {
    case kProjectDev:
      return GetConfigStorage().Get("Mixpanel.Token.DEV", "3c8e0a41f9c2d6b5e7a0f3c9d46e2d8a");
    case kProjectUndecided:
    case kProjectProd:
      return GetConfigStorage().Get("Mixpanel.Token.PROD", "71c4e9a03f6b2d58c0e5a8247b3f8d02");
    default:
      return {};
  }
}

// --- CurlRequestAdapter

CurlRequestAdapter::CurlRequestAdapter() {
  // Both handles are held by shared_ptr with the libcurl cleanup function as deleter, so they are
  // released when the last copy goes away.
  m_easy.reset(curl_easy_init(), &curl_easy_cleanup);
  if (!m_easy) throw std::runtime_error("Failed to initialize curl request handle");
  m_multi.reset(curl_multi_init(), &curl_multi_cleanup);
  if (!m_multi) throw std::runtime_error("Failed to initialize curl multi handle");
}

CURLMcode CurlRequestAdapter::AddHandle() { return curl_multi_add_handle(m_multi.get(), m_easy.get()); }
CURLMcode CurlRequestAdapter::Perform(int& runningTransfers) {
  return curl_multi_perform(m_multi.get(), &runningTransfers);
}
// Blocks up to timeoutMs waiting for socket activity; Post passes 100, so the abort flag and the
// deadline are rechecked about every 100 ms.
CURLMcode CurlRequestAdapter::Wait(int timeoutMs) { return curl_multi_wait(m_multi.get(), nullptr, 0, timeoutMs, nullptr); }
CURLMcode CurlRequestAdapter::RemoveHandle() { return curl_multi_remove_handle(m_multi.get(), m_easy.get()); }
CURLcode CurlRequestAdapter::GetResponseCode(long& code) {
  return curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &code);
}
CURLcode CurlRequestAdapter::SetOption(CURLoption option, long value) {
  return curl_easy_setopt(m_easy.get(), option, value);
}
CURLcode CurlRequestAdapter::SetOption(CURLoption option, void* value) {
  return curl_easy_setopt(m_easy.get(), option, value);
}
CURLcode CurlRequestAdapter::SetCallback(CURLoption option, curl_write_callback value) {
  return curl_easy_setopt(m_easy.get(), option, value);
}
CURLcode CurlRequestAdapter::SetLargeOption(CURLoption option, curl_off_t value) {
  return curl_easy_setopt(m_easy.get(), option, value);
}
CURLcode CurlRequestAdapter::SetOption(CURLoption option, const std::string& value) {
  return curl_easy_setopt(m_easy.get(), option, value.c_str());
}
CURLcode CurlRequestAdapter::SetCaBlob(const std::string& pem) {
  // Only the machine's store counts, not the host's bundle.
  curl_easy_setopt(m_easy.get(), CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(m_easy.get(), CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY makes libcurl keep its own copy, so pem may be a temporary, as the
  // MachineRootStorePem() result in Post is.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(m_easy.get(), CURLOPT_CAINFO_BLOB, &blob);
}

// --- HttpRequest

HttpRequest::HttpRequest(std::uint64_t timeoutMs, std::shared_ptr<CurlRequestAdapter> adapter)
    : m_timeoutMs(timeoutMs), m_adapter(adapter ? std::move(adapter) : std::make_shared<CurlRequestAdapter>()) {}

// Configures the easy handle, adds it to the multi handle and loops Perform and Wait until nothing
// is running. The abort flag and the deadline are checked on each turn, and both of those paths
// detach the handle before throwing.
long HttpRequest::Post(const std::string& url, const std::string& body, const std::string& contentType,
                       const std::string& proxyServer, std::uint32_t proxyPort, const std::string& proxyCredentials,
                       const std::atomic<bool>& abort) {
  if (!m_adapter) throw std::runtime_error("Curl could not be initialized");
  auto& curl = *m_adapter;
  // libcurl keeps only the pointer to the header list, so the list must outlive the transfer; the
  // unique_ptr frees it when Post returns or throws.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()), &curl_slist_free_all);

  // The value never shows for the proxy and its credentials.
  const auto check = [](CURLcode result, CURLoption option, const std::string& value) {
    if (result == CURLE_OK) return;
    throw std::runtime_error("Failed to set CURL option [" + std::to_string(option) + "] to the value [" + value +
                             "]: " + curl_easy_strerror(result));
  };
  check(curl.SetOption(CURLOPT_POST, 1L), CURLOPT_POST, "1");
  check(curl.SetOption(CURLOPT_URL, url), CURLOPT_URL, url);
  // libcurl does not copy POSTFIELDS data, so body must stay alive for the whole transfer; it
  // does, because it is a reference held through the loop.
  check(curl.SetOption(CURLOPT_POSTFIELDS, body), CURLOPT_POSTFIELDS, body);
  check(curl.SetOption(CURLOPT_HTTPHEADER, static_cast<void*>(headers.get())), CURLOPT_HTTPHEADER, "header list");
  // Value 2 requires the certificate to match the host name, and VERIFYPEER 1 requires a chain to
  // one of the roots set below.
  check(curl.SetOption(CURLOPT_SSL_VERIFYHOST, 2L), CURLOPT_SSL_VERIFYHOST, "2");
  check(curl.SetOption(CURLOPT_SSL_VERIFYPEER, 1L), CURLOPT_SSL_VERIFYPEER, "1");
  // Keeps libcurl from using signals, which matters when Post runs on a worker thread.
  check(curl.SetOption(CURLOPT_NOSIGNAL, 1L), CURLOPT_NOSIGNAL, "1");
  check(curl.SetOption(CURLOPT_NOPROGRESS, 1L), CURLOPT_NOPROGRESS, "1");
  check(curl.SetOption(CURLOPT_FAILONERROR, 1L), CURLOPT_FAILONERROR, "1");
  check(curl.SetCaBlob(Telemetry::MachineRootStorePem()), CURLOPT_CAINFO_BLOB, "machine roots");
  check(curl.SetCallback(CURLOPT_WRITEFUNCTION, &DropBody), CURLOPT_WRITEFUNCTION, "write function");
  check(curl.SetOption(CURLOPT_WRITEDATA, static_cast<void*>(nullptr)), CURLOPT_WRITEDATA, "none");
  // An empty server string makes libcurl use no proxy at all, including one named by environment
  // variables.
  check(curl.SetOption(CURLOPT_PROXY, proxyServer), CURLOPT_PROXY, "[redacted]");
  // Port 0 leaves the port to libcurl, which takes it from the proxy string or uses its default.
  if (proxyPort != 0)
    check(curl.SetOption(CURLOPT_PROXYPORT, static_cast<long>(proxyPort)), CURLOPT_PROXYPORT,
          std::to_string(proxyPort));
  if (!proxyCredentials.empty()) {
    // Lets libcurl pick whichever authentication scheme the proxy offers.
    check(curl.SetOption(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)), CURLOPT_PROXYAUTH, "any");
    check(curl.SetOption(CURLOPT_PROXYUSERPWD, proxyCredentials), CURLOPT_PROXYUSERPWD, "[redacted]");
  }

  if (const auto result = curl.AddHandle(); result != CURLM_OK)
    throw std::runtime_error("Failed to add curl request to multi handle: " + std::to_string(result));
  // Uses a steady clock, so changes to the wall clock neither shorten nor extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
  for (;;) {
    if (abort) {
      curl.RemoveHandle();
      throw AbortedException();
    }
    int running = 0;
    if (const auto result = curl.Perform(running); result != CURLM_OK)
      throw std::runtime_error("Failed to perform curl request: " + std::to_string(result));
    // Zero running transfers means the single easy handle has finished, successfully or not; its
    // outcome is read only through the response code below.
    if (running == 0) break;
    if (const auto result = curl.Wait(100); result != CURLM_OK)
      throw std::runtime_error("Failed to poll curl request: " + std::to_string(result));
    // Checked after the wait, so a transfer can overrun the deadline by up to one 100 ms wait
    // before it is dropped.
    if (std::chrono::steady_clock::now() > deadline) {
      curl.RemoveHandle();
      throw std::runtime_error("Failed to send event. It timed out");
    }
  }
  if (const auto result = curl.RemoveHandle(); result != CURLM_OK)
    throw std::runtime_error("Failed to remove curl obj from async handler: " + std::to_string(result));
  long code = 0;
  if (const auto result = curl.GetResponseCode(code); result != CURLE_OK)
    throw std::runtime_error("Failed to retrieve status code after curl request: " + std::to_string(result));
  return code;
}

// --- MixpanelEventDispatcher

MixpanelEventDispatcher::MixpanelEventDispatcher(std::int32_t project, std::string distinctId)
    : m_token(GetProjectToken(project)), m_distinctId(std::move(distinctId)) {
  Telemetry::InitializeOpenSsl();
}

MixpanelEventDispatcher::~MixpanelEventDispatcher() { m_abort = true; }

// Setting the flag is all Abort does: each Post reads m_abort by reference through PostRequest,
// and nothing ever clears it.
void MixpanelEventDispatcher::Abort() { m_abort = true; }

// Fixed fields are written first and the caller's properties after, so a property whose encoded
// key equals token, distinct_id, $os or $os_version replaces that field. Empty keys are skipped
// and empty values become the text undefined; for example {"": "x", "mode": ""} adds only
// "mode":"undefined".
std::string MixpanelEventDispatcher::BuildEventJson(const std::string& eventName, const EventProperties& properties) {
  Json::Value event(Json::objectValue);
  event["event"] = PercentEncode(eventName);
  event["ip"] = "1";
  Json::Value& values = event["properties"];
  values["token"] = m_token;
  values["distinct_id"] = m_distinctId;
  values["$os"] = "Windows";
  values["$os_version"] = PercentEncode(GetOsVersion());
  for (const auto& [key, value] : properties) {
    if (key.empty()) continue;
    values[PercentEncode(key)] = value.empty() ? std::string("undefined") : PercentEncode(value);
  }
  Json::StreamWriterBuilder writer;
  writer["commentStyle"] = "None";
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, event);
}

void MixpanelEventDispatcher::Dispatch(const std::string& eventName, const EventProperties& properties,
                                       const std::string& proxyServer, std::int32_t proxyPort,
                                       const std::string& proxyCredentials, const OnErrorCallback& onError) {
  // Checked before anything else, so after Abort even an empty event name reports no error.
  if (m_abort) return;
  if (eventName.empty()) {
    if (onError) onError("Event name cannot be empty");
    return;
  }
  const std::string host = GetConfigStorage().Get("Mixpanel.Host", "");
  // A missing host is not treated as a failure: the event is dropped with a debug log and onError
  // is not called.
  if (host.empty()) {
    Logging::LogDebug(g_log, "Mixpanel track endpoint not configured, event <{}> not sent", eventName);
    return;
  }
  // The JSON text goes after data= without any further encoding of the whole.
  const std::string body = "data=" + BuildEventJson(eventName, properties) + "&ip=1";
  const std::string url = "https://" + host + "/track/";

  std::string error;
  long status = 0;
  bool delivered = false;
  bool answered = false;
  // Any answer other than 200, like an exception, leads to another attempt; for example 500, 500,
  // 200 delivers on the third try and reports nothing.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      status = PostRequest(url, body, kContentType, proxyServer, proxyPort, proxyCredentials);
      answered = true;
      if (status == 200) {
        delivered = true;
        break;
      }
    } catch (const AbortedException&) {
      break;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Only an event that never got through is a failure: the last exception, else the last status.
  if (delivered || !onError) return;
  if (!error.empty())
    onError(error.c_str());
  else if (answered)
    onError(("HTTP status " + std::to_string(status)).c_str());
}

long MixpanelEventDispatcher::PostRequest(const std::string& url, const std::string& body,
                                          const std::string& contentType, const std::string& proxyServer,
                                          std::int32_t proxyPort, const std::string& proxyCredentials) {
  // A new adapter is made for each attempt, so no handle state carries over from a failed try.
  HttpRequest request(kRequestTimeoutMs, std::make_shared<CurlRequestAdapter>());
  return request.Post(url, body, contentType, proxyServer, static_cast<std::uint32_t>(proxyPort), proxyCredentials,
                      m_abort);
}

std::string MixpanelEventDispatcher::GetOsVersion() { return g_osInfo.GetOsVersionString(); }

}  // namespace Velqa::MixpanelUserTracker
