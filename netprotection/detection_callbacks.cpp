// What the web filter found or blocked: an event of the "netprotection"
// service for clients and a usage event for each report.
#include <string>
#include <vector>

#include <json/value.h>

#include "common/anonymization.h"
#include "common/logging.h"
#include "common/usage_event_tracker.h"
#include "netprotection/netprotection_service.h"

namespace Velqa::Tarvex {

namespace {

namespace Cb = NetProtection::CallbackDefinition;

// Shared by every callback here, both for warnings about null records and for errors caught in
// Report.
const Logging::Logger g_log("NetProtection", "Detections");

// A null pointer becomes the empty string, as the ABI defines, since a std::string cannot be built
// from a null char pointer.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Wraps a record for publishing: {"url": "a"} becomes {"data": {"url": "a"}}.
Json::Value Data(Json::Value data) {
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(data);
  return payload;
}

// No failure reaches the module; the report callbacks answer 0 in every case.
template <typename Body>
Cb::ActionOnDetection Report(const char* callback, const void* info, const char* nullMessage, Body body) noexcept {
  // The body runs only for a non-null record, and any exception it throws stops here, so none
  // unwinds into the module and the verdict handed back is 0 on every path.
  try {
    if (!info) {
      Logging::LogWarning(g_log, nullMessage);
      return 0;
    }
    body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "{} failed: {}", callback, e.what());
  } catch (...) {
    Logging::LogError(g_log, "{} failed with an unknown error", callback);
  }
  return 0;
}

// The text after the first ":", or the whole text without one.
std::string AfterColon(const std::string& text) {
  // "1.0:host.test" gives "host.test"; "host.test", which has no colon, comes back whole.
  const auto colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

}  // namespace

// Copies every field into strings first, then sends a usage event with the anonymized path, then
// publishes OnFileDetected with the raw path; the process id is cast to int32 for the JSON value.
Cb::ActionOnDetection FileDetectionCallback(const Cb::DetectionInfoOnFileDetection* info) {
  return Report("FileDetectionCallback", info,
                "Invalid parameter in FileDetectionCallback: DetectionInfoOnFileDetection is null", [&] {
                  // Without a service instance nothing is recorded, not even the usage event, and
                  // the module still gets 0.
                  const auto service = FindNetProtectionService();
                  if (!service) return;
                  const std::string url = Text(info->url), name = Text(info->detectionName),
                                    type = Text(info->contentType), path = Text(info->processPath);
                  const std::uint64_t size = info->fileSize;
                  const auto processId = static_cast<std::int32_t>(info->processId);
                  PostFeatureUsageEvent("NetProtection OnFileDetection", {{"URL", url},
                                                                          {"FileSize", std::to_string(size)},
                                                                          {"DetectionName", name},
                                                                          {"ContentType", type},
                                                                          {"Process path", AnonymizePath(path)}});
                  Json::Value data(Json::objectValue);
                  data["url"] = url;
                  // Stored as UInt64 so that a size above 4 GiB keeps its value.
                  data["fileSize"] = Json::UInt64(size);
                  data["detectionName"] = name;
                  data["contentType"] = type;
                  data["processId"] = processId;
                  data["processPath"] = path;
                  service->Publish("OnFileDetected", Data(std::move(data)));
                });
}

// Same order as the file callback: a usage event with the anonymized path, then
// OnDomainBlacklisted with the raw one.
Cb::ActionOnDetection BlacklistedCallback(const Cb::DetectionInfoOnBlacklisted* info) {
  return Report("BlacklistedCallback", info,
                "Invalid parameter in BlacklistedCallback: DetectionInfoOnBlacklisted is null", [&] {
                  const auto service = FindNetProtectionService();
                  if (!service) return;
                  const std::string domain = Text(info->domain), path = Text(info->processPath);
                  const auto processId = static_cast<std::int32_t>(info->processId);
                  PostFeatureUsageEvent("NetProtection OnBlacklistedDomainBlocked",
                                        {{"Domain", domain}, {"Process path", AnonymizePath(path)}});
                  Json::Value data(Json::objectValue);
                  data["domain"] = domain;
                  data["processId"] = processId;
                  data["processPath"] = path;
                  service->Publish("OnDomainBlacklisted", Data(std::move(data)));
                });
}

Cb::ActionOnDetection WebContentCategoryCallback(const Cb::DetectionInfoOnWebContentCategoryMatch* info) {
  return Report(
      "WebContentCategoryCallback", info,
      "Invalid parameter in WebContentCategoryCallback: DetectionInfoOnWebContentCategoryMatch is null", [&] {
        const auto service = FindNetProtectionService();
        if (!service) return;
        const std::string url = Text(info->url), path = Text(info->processPath);
        std::vector<std::uint32_t> categories;
        // With a null pointer the list stays empty whatever categoryCount says; otherwise exactly
        // categoryCount entries are copied.
        if (info->categories) categories.assign(info->categories, info->categories + info->categoryCount);
        const auto processId = static_cast<std::int32_t>(info->processId);
        const std::int32_t origin = info->origin;
        // Comma-joined for the usage event, so categories 3 and 17 give "3,17"; an empty list
        // gives an empty text.
        std::string matched;
        for (const auto category : categories) {
          if (!matched.empty()) matched += ',';
          matched += std::to_string(category);
        }
        PostFeatureUsageEvent("NetProtection OnContentCategoryMatch",
                              {{"URL", url},
                               {"Matched Categories", matched},
                               {"Process path", AnonymizePath(path)},
                               {"Blocked on TLS handshake", origin == 1 ? "true" : "false"}});
        Json::Value data(Json::objectValue);
        data["url"] = url;
        // The first append creates data["categories"], so with no categories the published data
        // has no such key at all rather than an empty array.
        for (const auto category : categories) data["categories"].append(Json::UInt(category));
        data["processId"] = processId;
        data["processPath"] = path;
        data["origin"] = origin;
        service->Publish("OnWebContentCategoryMatch", Data(std::move(data)));
      });
}

// Publishes OnInvalidCertificate after the usage event; the thumbprint goes out unchanged in both.
Cb::ActionOnDetection InvalidCertificateCallback(const Cb::DetectionInfoInvalidCertificate* info) {
  return Report("InvalidCertificateCallback", info,
                "Invalid parameter in InvalidCertificateCallback: DetectionInfoInvalidCertificate is null", [&] {
                  const auto service = FindNetProtectionService();
                  if (!service) return;
                  const std::string domain = Text(info->certificateDomain),
                                    thumbprint = Text(info->certificateThumbprint), path = Text(info->processPath);
                  const auto processId = static_cast<std::int32_t>(info->processId);
                  PostFeatureUsageEvent(
                      "NetProtection OnInvalidServerCertificate",
                      {{"Domain", domain}, {"Thumbprint", thumbprint}, {"Process path", AnonymizePath(path)}});
                  Json::Value data(Json::objectValue);
                  data["certificateDomain"] = domain;
                  data["certificateThumbprint"] = thumbprint;
                  data["processId"] = processId;
                  data["processPath"] = path;
                  service->Publish("OnInvalidCertificate", Data(std::move(data)));
                });
}

// Needs no service instance: it sends only a usage event and publishes nothing to clients.
Cb::ActionOnDetection OldTlsProtocolCallback(const Cb::DetectionInfoOldTlsProtocol* info) {
  return Report("OldTlsProtocolCallback", info,
                "Invalid parameter in OldTlsProtocolCallback: DetectionInfoOldTlsProtocol is null", [&] {
                  const std::string text = Text(info->versionAndDomain), path = Text(info->processPath);
                  const auto colon = text.find(':');
                  // The version is the text before the first ':', so "1.0:host.test" gives "1.0";
                  // with no colon the version is empty and the domain is the whole text.
                  const std::string version = colon == std::string::npos ? std::string() : text.substr(0, colon);
                  PostFeatureUsageEvent("NetProtection OldTlsProtocol", {{"TLS version", version},
                                                                         {"Domain", AfterColon(text)},
                                                                         {"Process path", AnonymizePath(path)}});
                });
}

// Takes the same record shape as the old-TLS callback but reports only the domain after the colon
// and the path; Report's 0 is dropped because the module expects no answer.
void EccNotSupportedCallback(const Cb::EccNotSupportedInfo* info) {
  Report("EccNotSupportedCallback", info, "Invalid parameter in EccNotSupportedCallback: EccNotSupportedInfo is null",
         [&] {
           const std::string text = Text(info->versionAndDomain), path = Text(info->processPath);
           PostFeatureUsageEvent("NetProtection EccNotSupported",
                                 {{"Domain", AfterColon(text)}, {"Process path", AnonymizePath(path)}});
         });
}

}  // namespace Velqa::Tarvex
