/*
 * Fixes the records and function shapes through which the service and the web-filter module talk.
 * The module's create export takes a version and a StartupConfiguration holding a context, eight
 * callback pointers, page paths and scan limits, and returns an instance handle. Each callback
 * gets a void* context and a read-only info record, and all but the ECC one answer a verdict. The
 * HTTP request callback may instead leave its verdict open and give it later through the
 * set-action export, using the connection and request ids from HttpRequestInfo. List and option
 * exports take their list or options handle first. Each record's size and field offsets are pinned
 * by static_asserts, so a change in field order, type or padding fails the build instead of
 * shifting data the module reads.
 */
#pragma once
// The binary interface between the service and the web-filter module
// "webfilter.dll": the startup record, the callback records and the shapes of
// the module's exports. Native x64 layouts, little-endian, 64-bit pointers.
// Shared by the binding and the stand-in module; nothing here may change size
// or place.

#include <cstddef>
#include <cstdint>

#include "common/logging.h"

// Both macros turn a layout mismatch into a compile error whose message names the record and, for
// offsets, the field: WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, url, 16) reports
// "HttpRequestInfo::url offset" when url does not start 16 bytes in.
#define WEBFILTER_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define WEBFILTER_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

namespace NetProtection {

using Handle = void*;
using Result = std::uint32_t;

namespace CallbackDefinition {

// A verdict for the module; the service answers only 0, 1 and 2.
using ActionOnDetection = std::uint32_t;

// The HTTP request callback's answer: `completed` 1 when `action` is the
// verdict, 0 when the verdict follows through NetProtectionSetHttpRequestAction.
struct ActionOnDetectionAsync {
  // One byte read as a flag; the three padding bytes keep `action` at offset 4 and the whole
  // record at 8 bytes, the size the HTTP request callback returns by value.
  std::uint8_t completed;
  std::uint8_t padding[3];
  ActionOnDetection action;
};
WEBFILTER_ABI_ASSERT_LAYOUT(ActionOnDetectionAsync, 8);
WEBFILTER_ABI_ASSERT_OFFSET(ActionOnDetectionAsync, action, 4);

// Texts are NUL-terminated narrow strings; a null pointer is the empty text.
struct NewTlsHandshakeInfo {
  // Every info record in this namespace opens with eight reserved bytes, so its first readable
  // field always starts at offset 8.
  std::uint64_t reserved0;
  const char* domain;
  // The process id is a full 64-bit field here, while HttpRequestInfo and the detection records
  // that carry an id use 32 bits followed by four reserved bytes.
  std::uint64_t processId;
  std::uint64_t sessionId;
  const char* processPath;
  const char* userGuid;
  std::uint64_t connectionId;
  // The two 32-bit fields fill offsets 56 to 63; after reserved1 at 64, port and protocol sit at
  // 72 and 74, and reserved2 pads the record to 80 bytes.
  std::int32_t direction;
  std::int32_t ipFamily;
  std::uint64_t reserved1;
  std::uint16_t destinationPort;
  std::uint16_t ianaProtocol;
  std::uint32_t reserved2;
};
WEBFILTER_ABI_ASSERT_LAYOUT(NewTlsHandshakeInfo, 80);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, domain, 8);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, processId, 16);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, sessionId, 24);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, processPath, 32);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, userGuid, 40);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, connectionId, 48);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, direction, 56);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, ipFamily, 60);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, destinationPort, 72);
WEBFILTER_ABI_ASSERT_OFFSET(NewTlsHandshakeInfo, ianaProtocol, 74);

// requestId together with connectionId names this request when its verdict is deferred and later
// passed to SetHttpRequestActionFunction.
struct HttpRequestInfo {
  std::uint64_t reserved0;
  std::uint64_t requestId;
  const char* url;
  // 24 opaque bytes that push processId to offset 48; nothing here describes their content.
  std::uint8_t reserved1[24];
  // 32 bits here, followed by reserved2 so that sessionId lands on its 8-byte boundary at 56.
  std::uint32_t processId;
  std::uint32_t reserved2;
  std::uint64_t sessionId;
  const char* processPath;
  const char* userGuid;
  std::uint64_t connectionId;
  std::int32_t direction;
  std::int32_t ipFamily;
  std::uint64_t reserved3;
  std::uint16_t destinationPort;
  std::uint16_t ianaProtocol;
  std::uint32_t reserved4;
};
WEBFILTER_ABI_ASSERT_LAYOUT(HttpRequestInfo, 112);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, requestId, 8);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, url, 16);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, processId, 48);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, sessionId, 56);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, processPath, 64);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, userGuid, 72);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, connectionId, 80);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, direction, 88);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, ipFamily, 92);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, destinationPort, 104);
WEBFILTER_ABI_ASSERT_OFFSET(HttpRequestInfo, ianaProtocol, 106);

// fileSize is 64-bit; processId and reserved1 together fill offsets 40 to 47, so processPath stays
// 8-aligned at 48.
struct DetectionInfoOnFileDetection {
  std::uint64_t reserved0;
  const char* url;
  const char* detectionName;
  std::uint64_t fileSize;
  const char* contentType;
  std::uint32_t processId;
  std::uint32_t reserved1;
  const char* processPath;
};
WEBFILTER_ABI_ASSERT_LAYOUT(DetectionInfoOnFileDetection, 56);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, url, 8);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, detectionName, 16);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, fileSize, 24);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, contentType, 32);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, processId, 40);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnFileDetection, processPath, 48);

struct DetectionInfoOnBlacklisted {
  std::uint64_t reserved0;
  const char* domain;
  std::uint32_t processId;
  std::uint32_t reserved1;
  const char* processPath;
};
WEBFILTER_ABI_ASSERT_LAYOUT(DetectionInfoOnBlacklisted, 32);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnBlacklisted, domain, 8);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnBlacklisted, processId, 16);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnBlacklisted, processPath, 24);

struct DetectionInfoOnWebContentCategoryMatch {
  std::uint64_t reserved0;
  const char* url;
  // categoryCount tells how many 32-bit entries `categories` points to; the two must agree,
  // because the reader copies exactly that many whenever the pointer is non-null.
  std::uint64_t categoryCount;
  const std::uint32_t* categories;  // null: none
  std::uint32_t processId;
  std::uint32_t reserved1;
  const char* processPath;
  std::int32_t origin;  // 1: blocked on the TLS handshake
  std::uint32_t reserved2;
};
WEBFILTER_ABI_ASSERT_LAYOUT(DetectionInfoOnWebContentCategoryMatch, 56);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, url, 8);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, categoryCount, 16);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, categories, 24);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, processId, 32);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, processPath, 40);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOnWebContentCategoryMatch, origin, 48);

struct DetectionInfoInvalidCertificate {
  std::uint64_t reserved0;
  const char* certificateDomain;
  const char* certificateThumbprint;
  std::uint32_t processId;
  std::uint32_t reserved1;
  const char* processPath;
};
WEBFILTER_ABI_ASSERT_LAYOUT(DetectionInfoInvalidCertificate, 40);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoInvalidCertificate, certificateDomain, 8);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoInvalidCertificate, certificateThumbprint, 16);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoInvalidCertificate, processId, 24);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoInvalidCertificate, processPath, 32);

// Old TLS protocol and ECC not supported share one layout; `versionAndDomain`
// is version ":" domain.
struct DetectionInfoOldTlsProtocol {
  // The reader splits versionAndDomain at the first ':'. reserved1 occupies offset 16, where
  // DetectionInfoOnBlacklisted keeps its process id, so this record has no process id field.
  std::uint64_t reserved0;
  const char* versionAndDomain;
  std::uint64_t reserved1;
  const char* processPath;
};
WEBFILTER_ABI_ASSERT_LAYOUT(DetectionInfoOldTlsProtocol, 32);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOldTlsProtocol, versionAndDomain, 8);
WEBFILTER_ABI_ASSERT_OFFSET(DetectionInfoOldTlsProtocol, processPath, 24);
using EccNotSupportedInfo = DetectionInfoOldTlsProtocol;

using ActionCallback = ActionOnDetection (*)(void* context, const void* info);
using FileDetectionEntry = ActionOnDetection (*)(void* context, const DetectionInfoOnFileDetection* info);
using BlacklistedEntry = ActionOnDetection (*)(void* context, const DetectionInfoOnBlacklisted* info);
using WebContentCategoryEntry = ActionOnDetection (*)(void* context,
                                                      const DetectionInfoOnWebContentCategoryMatch* info);
using InvalidCertificateEntry = ActionOnDetection (*)(void* context, const DetectionInfoInvalidCertificate* info);
using OldTlsProtocolEntry = ActionOnDetection (*)(void* context, const DetectionInfoOldTlsProtocol* info);
using EccNotSupportedEntry = void (*)(void* context, const EccNotSupportedInfo* info);
using NewTlsHandshakeEntry = ActionOnDetection (*)(void* context, const NewTlsHandshakeInfo* info);
using HttpRequestEntry = ActionOnDetectionAsync (*)(void* context, const HttpRequestInfo* info);

}  // namespace CallbackDefinition

inline constexpr std::uint32_t kStartupConfigurationKind = 12;

// Handed to NetProtectionCreate; lives only for that call, what it points to
// lives as long as the instance.
struct StartupConfiguration {
  // kind and flags share the first 8 bytes, so every pointer after them is 8-aligned from offset 8
  // on.
  std::uint32_t kind;  // kStartupConfigurationKind
  std::uint32_t flags;
  const Logging::LogCallbacksV2* logCallbacks;
  void* context;
  // The eight callback slots occupy offsets 24 to 80 in this order, which is not the order in
  // which their info records are declared above, so each slot is matched by its offset.
  CallbackDefinition::BlacklistedEntry blacklisted;
  CallbackDefinition::FileDetectionEntry fileDetection;
  CallbackDefinition::InvalidCertificateEntry invalidCertificate;
  CallbackDefinition::WebContentCategoryEntry webContentCategory;
  CallbackDefinition::OldTlsProtocolEntry oldTlsProtocol;
  // The only slot that answers nothing: the module gets no verdict back for an ECC event.
  CallbackDefinition::EccNotSupportedEntry eccNotSupported;
  CallbackDefinition::NewTlsHandshakeEntry newTlsHandshake;
  // Answers ActionOnDetectionAsync by value; when `completed` is 0, the verdict is given later
  // through SetHttpRequestActionFunction with this request's connectionId and requestId.
  CallbackDefinition::HttpRequestEntry httpRequest;
  const char* dataFolder;
  // empty1 and empty2 sit among the text fields; nothing in this header gives them a meaning.
  const char* empty1;
  // These four page paths match, in order, the four fields of BlockingPagePaths, which the
  // blocking-pages option export takes.
  const char* blockingPageOnFileDetection;
  const char* blockingPageOnBlacklisted;
  const char* blockingPageOnCategoryDetection;
  const char* blockingPageOnRequest;
  const char* empty2;
  const char* rootCertificateSubject;
  // maxScanFileSize is 64-bit at 152, and the two 32-bit archive limits sit at 160 and 164, so
  // engineParameters begins 8-aligned at 168.
  std::uint64_t maxScanFileSize;
  std::uint32_t archiveMaxRatio;
  std::uint32_t archiveMaxRecursion;
  const void* engineParameters;
  const char* productVersion;
  const char* productName;
};
WEBFILTER_ABI_ASSERT_LAYOUT(StartupConfiguration, 192);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, flags, 4);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, logCallbacks, 8);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, context, 16);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, blacklisted, 24);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, fileDetection, 32);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, invalidCertificate, 40);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, webContentCategory, 48);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, oldTlsProtocol, 56);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, eccNotSupported, 64);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, newTlsHandshake, 72);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, httpRequest, 80);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, dataFolder, 88);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, empty1, 96);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, blockingPageOnFileDetection, 104);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, blockingPageOnBlacklisted, 112);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, blockingPageOnCategoryDetection, 120);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, blockingPageOnRequest, 128);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, empty2, 136);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, rootCertificateSubject, 144);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, maxScanFileSize, 152);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, archiveMaxRatio, 160);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, archiveMaxRecursion, 164);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, engineParameters, 168);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, productVersion, 176);
WEBFILTER_ABI_ASSERT_OFFSET(StartupConfiguration, productName, 184);

// The create export takes a pointer to one of these; kInterfaceVersion holds major 1, minor 2,
// patch 0, build 0 in four 32-bit parts with no padding.
struct InterfaceVersion {
  std::uint32_t major, minor, patch, build;
};
WEBFILTER_ABI_ASSERT_LAYOUT(InterfaceVersion, 16);
inline constexpr InterfaceVersion kInterfaceVersion{1, 2, 0, 0};

// One page is given, the other three are null.
struct BlockingPagePaths {
  const char* onFileDetection;
  const char* onBlacklisted;
  const char* onCategoryDetection;
  const char* onRequest;
};
WEBFILTER_ABI_ASSERT_LAYOUT(BlockingPagePaths, 32);

// A source-to-target category pair; the override export takes a domain, an array of these and its
// element count, so a count of 3 means 24 bytes are read.
struct CategoryMappingEntry {
  std::uint32_t source;
  std::uint32_t target;
};
WEBFILTER_ABI_ASSERT_LAYOUT(CategoryMappingEntry, 8);

// Core exports.
using CreateFunction = Result (*)(const InterfaceVersion* version, const StartupConfiguration* configuration,
                                  Handle* instance);
using GetObjectFunction = Result (*)(Handle instance, Handle* object);
using InstanceFunction = Result (*)(Handle instance);
using IsRunningFunction = Result (*)(Handle instance, bool* running);
using SetProcessInfoFunction = Result (*)(Handle instance, std::uint32_t processId, const char* imagePath,
                                          std::uint32_t kind);
using SetHttpRequestActionFunction = Result (*)(Handle instance, std::uint64_t connectionId, std::uint64_t requestId,
                                                std::uint32_t action);

// List and option exports: the list or option handle comes first.
using TextEntryFunction = Result (*)(Handle list, const char* text);
using AppNameAddFunction = Result (*)(Handle list, const char* name, const char* signatureSubject);
using CategoryFunction = Result (*)(Handle list, std::uint32_t category);
using OverrideAddFunction = Result (*)(Handle list, const char* domain, const CategoryMappingEntry* mappings,
                                       std::uint64_t count);
using BoolOptionFunction = Result (*)(Handle options, bool value);
using SizeOptionFunction = Result (*)(Handle options, std::uint64_t value);
using NumberOptionFunction = Result (*)(Handle options, std::uint32_t value);
using BlockingPagesFunction = Result (*)(Handle options, const BlockingPagePaths* paths);

// The module's file name; the export name tables that follow list fourteen list exports as
// add/remove pairs and twelve option exports.
inline constexpr char kModuleFileName[] = "webfilter.dll";

// The fourteen list exports, in slot order.
inline constexpr const char* kListExports[14] = {
    "NetProtectionAllowList_Domain_AddEntry",
    "NetProtectionAllowList_Domain_RemoveEntry",
    "NetProtectionAllowList_AppName_AddEntry",
    "NetProtectionAllowList_AppName_RemoveEntry",
    "NetProtectionAllowList_AppFullPath_AddEntry",
    "NetProtectionAllowList_AppFullPath_RemoveEntry",
    "NetProtectionAllowList_Url_AddEntry",
    "NetProtectionAllowList_Url_RemoveEntry",
    "NetProtectionBlockList_Domain_AddEntry",
    "NetProtectionBlockList_Domain_RemoveEntry",
    "NetProtectionBlockList_WebContent_AddCategory",
    "NetProtectionBlockList_WebContent_RemoveCategory",
    "NetProtectionWebContentCategoryOverride_Domain_Add",
    "NetProtectionWebContentCategoryOverride_Domain_Remove",
};

// The twelve option exports, in slot order.
inline constexpr const char* kOptionExports[12] = {
    "NetProtectionSettings_SetSslInterception",
    "NetProtectionSettings_SetSslInterceptRecommendedAppsOnly",
    "NetProtectionSettings_SetSslInterceptAllDomains",
    "NetProtectionSettings_SetMaxScanFileSize",
    "NetProtectionSettings_SetIsArchiveScanEnabled",
    "NetProtectionSettings_SetArchiveMaxRatio",
    "NetProtectionSettings_SetArchiveMaxRecursion",
    "NetProtectionSettings_SetIsUrlCloudScanEnabled",
    "NetProtectionSettings_SetIsLocalNetworkScanEnabled",
    "NetProtectionSettings_SetBlockingPagePaths",
    "NetProtectionSettings_SetCallbackTimeoutMilliseconds",
    "NetProtectionSettings_SetWebRequestCallbackForAll",
};

}  // namespace NetProtection
