/*
 * Handles the calls the AMSI plug-in makes into the service through its one callback, and turns
 * the plug-in's scan record into service data. AmsiPluginCallback dispatches on the method name. A
 * scan notification only has its record size checked. A result may fire a user alert, and may ask
 * the plug-in, through its exported action function, for a behaviour report that is edited and
 * passed to Wardel protection. Telemetry reports are submitted. Every record field is copied out
 * with memcpy at its ABI offset, and texts are converted to UTF-8 strings. The engine passed as
 * context supplies the logger, the plug-in context and the alert sink.
 */
#include "amsi/amsi_callback.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <json/reader.h>

#include "amsi/amsi_engine.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_text.h"
#include "common/product_settings.h"
#include "common/scoped.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/rtp_callbacks.h"
#include "netprotection/telemetry_specs.h"
#include "platform/core/clock.h"
#include "platform/core/code_page.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/module.h"
#include "platform/security/dpapi.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

namespace {

using Amsi::AmsiScanRecord;

// These codes are returned to the plug-in as the callback's result; 0 means handled.
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kUnknownMethod = 120;
constexpr std::uint32_t kModNotFound = 126;
constexpr std::uint32_t kInternalError = 1359;
// The size of the ABI record, 480. A record whose size field differs is rejected before any other
// field is read.
constexpr std::uint32_t kRecordSize = sizeof(AmsiScanRecord);
// The length, in UTF-16 units, of the plug-in's memory-buffer data file names: the 13 characters
// of "memorybuffer." plus 64 more.
constexpr std::size_t kMemoryBufferNameLength = 77;
constexpr std::string_view kMemoryBufferPrefix = "memorybuffer.";

// Fields are copied out at their offsets; the record need not be aligned.
template <typename T>
T Field(const AmsiScanRecord& record, std::size_t offset) {
  // memcpy avoids reading the record through a misaligned or mistyped pointer, and T is the
  // member's declared type, so the copy width always matches the member.
  T value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record) + offset, sizeof value);
  return value;
}
// For example, AMSI_FIELD(record, processId) copies 4 bytes from offset 24.
#define AMSI_FIELD(record, member) Field<decltype(AmsiScanRecord::member)>(record, offsetof(AmsiScanRecord, member))

// Reads up to the first zero; the slot's length field is not consulted.
std::string Narrow(const Amsi::PluginText& text) { return text.text ? std::string(text.text) : std::string(); }

// Up to the terminator; invalid UTF-16 gives the empty text.
std::string Wide(const Amsi::PluginTextW& text) {
  if (!text.text) return {};
  bool valid = true;
  // The view is built from the zero-terminated text, so the slot's length is not used here either.
  const std::wstring wide = Platform::FromUtf16(std::u16string_view(text.text), &valid);
  if (!valid || wide.empty()) return {};
  // The first call only measures the UTF-8 size. With WC_ERR_INVALID_CHARS, any conversion failure
  // ends in the empty text, as does invalid UTF-16 above.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// Folds ASCII letters only; bytes of other UTF-8 characters pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Names match without regard to ASCII case, and the first matching entry wins. An empty name, a
// missing name, null entries or a zero count give the empty text.
std::string FindValueByName(const AmsiScanRecord& record, std::string_view name) {
  if (name.empty()) return {};
  const auto* entries = AMSI_FIELD(record, entries);
  const std::uint64_t count = AMSI_FIELD(record, entryCount);
  for (std::uint64_t i = 0; entries && i < count; ++i) {
    const std::string entryName = Narrow(entries[i].name);
    if (Lower(entryName) == Lower(std::string(name))) return Narrow(entries[i].value);
  }
  return {};
}

std::string ScanTime(const AmsiScanRecord& record) {
  std::uint64_t ticks = 0;
  // The 8 unaligned bytes are read as one 64-bit tick count and split into FILETIME's low and high
  // halves. The result is formatted as year-month-dayThour:minute:second.millisecondsZ, and a
  // value FileTimeToSystemTime rejects gives the empty text.
  std::memcpy(&ticks, reinterpret_cast<const std::uint8_t*>(&record) + offsetof(AmsiScanRecord, scanTime), 8);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME calendar{};
  if (!FileTimeToSystemTime(&time, &calendar)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04hu-%02hu-%02huT%02hu:%02hu:%02hu.%03huZ", calendar.wYear, calendar.wMonth,
                calendar.wDay, calendar.wHour, calendar.wMinute, calendar.wSecond, calendar.wMilliseconds);
  return text;
}

std::uint8_t Byte(const AmsiScanRecord& record, std::size_t offset) {
  // Reads one raw byte. It is used for the two-byte flag fields, where both bytes are tested.
  return reinterpret_cast<const std::uint8_t*>(&record)[offset];
}

std::string HashText(const AmsiScanRecord& record) {
  const auto* hash = reinterpret_cast<const std::uint8_t*>(&record) + offsetof(AmsiScanRecord, bufferHash);
  char text[80];
  DWORD size = sizeof text;
  // Writes the 32 hash bytes as hexadecimal text without line breaks. On failure the hash is
  // empty, which makes BuildTriggerInfo throw, so AlertFromScanRecord fails as a whole.
  if (!CryptBinaryToStringA(hash, 32, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, text, &size)) return {};
  return std::string(text, size);
}

void CheckSize(AmsiEngine& engine, const AmsiScanRecord& record) {
  const std::uint32_t size = AMSI_FIELD(record, size);
  if (size == kRecordSize) return;
  // The warning is logged before the throw. The callback's std::exception handler turns the throw
  // into 1359.
  Logging::LogWarning(engine.Logger(), "Scan structure size mismatch ({} != {}", size, kRecordSize);
  throw std::runtime_error("AmsiScan size mismatch");
}

void FireUserAlert(AmsiEngine& engine, const AmsiScanRecord& record) {
  // The recommendation needs the concrete RealTimeProtectionService, so another implementation of
  // the interface gets only the alert. If building the alert throws, neither the alert nor the
  // recommendation happens.
  const auto rtp = std::dynamic_pointer_cast<RealTimeProtectionService>(DiObjects::Get<IRealTimeProtectionService>());
  engine.FireAlert(AlertFromScanRecord(record));
  if (!rtp) return;
  RecommendQuickScan(*rtp, "A recommendation to start a quick scan has been sent due to an AMSI alert.");
}

// The plug-in's action (1, 460) for the record; the text, when set, is ours to free.
std::uint64_t RequestSensorText(AmsiEngine& engine, Amsi::AmsiSensorRequest& request) {
  // The export is looked up on each call, in a module that must already be loaded, since
  // GetModuleHandleA does not load it. The result is 6 without a plug-in context, 126 without the
  // module, the last error when the export is missing, and otherwise the action's own result.
  void* context = engine.PluginContext();
  if (!context) return kInvalidHandle;
  HMODULE module = GetModuleHandleA(Amsi::kPluginFile);
  if (!module) return kModNotFound;
  auto action = reinterpret_cast<Amsi::ActionFunction>(reinterpret_cast<void*>(GetProcAddress(module, Amsi::kAction)));
  if (!action) return GetLastError();
  // The request travels by address as the 64-bit value, and the plug-in fills request.json.
  return action(context, Amsi::kActionSetting, Amsi::kActionSensorReport, reinterpret_cast<std::uintptr_t>(&request));
}

void ReportDetectionToWardel(AmsiEngine& engine, const AmsiScanRecord& record) {
  const auto wardel = DiObjects::Get<IWardelProtectionService>();
  if (!wardel) return;
  const auto protection = wardel->GetProtectionCpp();
  if (!protection) return;
  // Value-initialisation leaves json null and zero at 0; only the record and kind are set.
  Amsi::AmsiSensorRequest request{};
  request.record = &record;
  request.kind = 256;
  const std::uint64_t result = RequestSensorText(engine, request);
  // The guard is set before the result check, so text the plug-in allocated is freed from the
  // process heap even when the action fails or EditSensorReport throws.
  OnScopeExit freeText([&] {
    if (request.json) HeapFree(GetProcessHeap(), 0, request.json);
  });
  // A failed action means nothing is reported, and nothing is logged.
  if (result != 0) return;
  protection->AddSensorInfo(1, EditSensorReport(request.json, record).c_str());
}

void HandleScanResult(AmsiEngine& engine, const AmsiScanRecord& record) {
  // Only a size mismatch escapes to the callback. The alert and the Wardel report below are tried
  // independently, and each failure is logged and swallowed, so a failed alert still lets the
  // report go out. Each two-byte flag needs both of its bytes non-zero.
  CheckSize(engine, record);
  const std::size_t alert = offsetof(AmsiScanRecord, userAlert);
  if (Byte(record, alert) && Byte(record, alert + 1)) {
    try {
      FireUserAlert(engine, record);
    } catch (const std::exception& e) {
      Logging::LogWarning(engine.Logger(), "Failed to fire user alert: {}", e.what());
    }
  }
  const std::size_t wardel = offsetof(AmsiScanRecord, reportToWardel);
  if (Byte(record, wardel) && Byte(record, wardel + 1)) {
    try {
      ReportDetectionToWardel(engine, record);
    } catch (const std::exception& e) {
      Logging::LogWarning(engine.Logger(), "Failed to report detection to Wardel: {}", e.what());
    }
  }
}

}  // namespace

bool IsMemoryBufferName(const AmsiScanRecord& record) {
  const auto dataFile = AMSI_FIELD(record, dataFile);
  // The length test comes first, so the UTF-16 conversion runs only for 77-unit names.
  return dataFile.length == kMemoryBufferNameLength && Wide(dataFile).starts_with(kMemoryBufferPrefix);
}

std::string EditSensorReport(const char* pluginText, const AmsiScanRecord& record) {
  if (!pluginText || !*pluginText) throw std::runtime_error("empty json");
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string text(pluginText);
  Json::Value report;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &report, &errors)) throw std::runtime_error(errors);
  // Non-const operator[] adds an absent source key as null, so a missing "process_pid" makes both
  // "pid" and "process_pid" null.
  report["pid"] = Json::Value(report["process_pid"]);
  report["processPath"] = Json::Value(report["process_path"]);
  const auto* names = AMSI_FIELD(record, detectionNames);
  // Only the first detection name is reported; with no names the text is empty.
  report["infections"] = names && AMSI_FIELD(record, detectionCount) ? Narrow(names[0]) : std::string();
  // "path" is set only for a real data file name, never for an empty name or a memory-buffer name.
  if (AMSI_FIELD(record, dataFile).length != 0 && !IsMemoryBufferName(record))
    report["path"] = Json::Value(report["classify_related_file"]);
  return JsonToString(report);
}

AmsiAlert AlertFromScanRecord(const AmsiScanRecord& record) {
  AmsiAlert alert;
  alert.timestamp = ScanTime(record);
  const std::int32_t result = AMSI_FIELD(record, amsiResult);
  // This sign-extends: an amsiResult of -1 becomes 18446744073709551615, not 4294967295.
  alert.amsiResult = static_cast<std::uint64_t>(static_cast<std::int64_t>(result));
  // Remediated with status 0 gives 2 and takes precedence. Otherwise a result from 0x4000 to
  // 0x4FFF gives 1: for example, 0x4001 with remediated 0 gives 1. Anything else stays 0.
  if (AMSI_FIELD(record, remediated) && AMSI_FIELD(record, remediationStatus) == 0)
    alert.remediateResult = 2;
  else if (result >= 0x4000 && result <= 0x4FFF)
    alert.remediateResult = 1;
  const auto engineName = AMSI_FIELD(record, engineName);
  const auto ruleName = AMSI_FIELD(record, ruleName);
  alert.detectRule = Narrow(ruleName);
  // With both an engine and a rule this gives "engine/rule", with an engine alone just the engine,
  // and with no engine an empty text even when a rule exists.
  if (engineName.length != 0)
    alert.detectEngine = ruleName.length != 0 ? Narrow(engineName) + "/" + alert.detectRule : Narrow(engineName);
  const auto* names = AMSI_FIELD(record, detectionNames);
  const std::uint64_t nameCount = AMSI_FIELD(record, detectionCount);
  for (std::uint64_t i = 0; names && i < nameCount; ++i) alert.malwareNames.push_back(Narrow(names[i]));
  alert.dataHash = HashText(record);
  alert.dataSize = AMSI_FIELD(record, bufferSize);
  alert.dataFile = Wide(AMSI_FIELD(record, dataFile));
  alert.dataUnconfirmedType = Narrow(AMSI_FIELD(record, contentType));
  alert.dataIsUtf8 = AMSI_FIELD(record, isUtf8) != 0;
  alert.dataIsUtf16 = AMSI_FIELD(record, isUtf16) != 0;
  alert.amsiSessionId = AMSI_FIELD(record, sessionId);
  alert.amsiAppName = Wide(AMSI_FIELD(record, appName));
  alert.amsiContentName = Wide(AMSI_FIELD(record, contentName));
  alert.processPid = AMSI_FIELD(record, processId);
  alert.processPath = Wide(AMSI_FIELD(record, processPath));
  alert.processHash = Narrow(AMSI_FIELD(record, processHash));
  alert.processCommandLine = Wide(AMSI_FIELD(record, processCommandLine));
  alert.processCI = AMSI_FIELD(record, processFlag) != 0;
  const auto* parents = AMSI_FIELD(record, parents);
  // Only the first parent record is read, however large parentCount is.
  if (parents && AMSI_FIELD(record, parentCount) != 0) {
    alert.parentPid = parents->processId;
    alert.parentPath = Wide(parents->imagePath);
    alert.parentHash = Narrow(parents->imageHash);
    alert.parentCommandLine = Wide(parents->commandLine);
    alert.parentCI = parents->flag != 0;
  }
  // This must come after every field it reads. It throws on a bad hash, which fails the whole
  // alert.
  alert.triggerInfo = BuildTriggerInfo(alert);
  // sha256 is lowercased, while quarantineGroupId keeps its case.
  alert.sha256 = Lower(FindValueByName(record, "scan_file_hash"));
  alert.quarantineGroupId = FindValueByName(record, "scan_quarantine_group");
  return alert;
}

bool HandlePluginTelemetry(AmsiEngine& engine, const TelemetrySpecs::Report& spec) {
  // With telemetry off, the report is dropped but still counts as success, so the plug-in receives
  // 0.
  if (!IsTelemetryEnabled()) return true;
  const std::string description = TelemetrySpecs::Describe(spec);
  try {
    Amsi::TelemetrySpecs::Submit(spec, GetProgramDataTempDirectory());
    Logging::LogDebug(engine.Logger(), "[Telemetry] Reported {}", description);
    return true;
  } catch (const std::exception& e) {
    Logging::LogWarning(engine.Logger(), "[Telemetry] Failed to report {}: {}", description, e.what());
    return false;
  }
}

std::uint32_t AmsiPluginCallback(void* /*unused*/, const char* method, const void* data, void* context) {
  if (!method || !*method) return kInvalidParameter;
  const std::string_view name(method);
  const bool scan = name == Amsi::kMethodScan, result = name == Amsi::kMethodResult,
             close = name == Amsi::kMethodCloseSession, telemetry = name == Amsi::kMethodTelemetry;
  // Method names match exactly and with case.
  if (!scan && !result && !close && !telemetry) return kUnknownMethod;
  // Only closesession may come without a record. It is accepted and otherwise does nothing.
  if (!close && !data) return kInvalidParameter;
  auto* engine = static_cast<AmsiEngine*>(context);
  // While the engine is closing, every call returns 6 without touching the engine further.
  if (!engine || engine->IsClosing()) return kInvalidHandle;
  try {
    if (scan) {
      CheckSize(*engine, *static_cast<const AmsiScanRecord*>(data));
    } else if (result) {
      HandleScanResult(*engine, *static_cast<const AmsiScanRecord*>(data));
    } else if (telemetry) {
      return HandlePluginTelemetry(*engine, *static_cast<const TelemetrySpecs::Report*>(data)) ? 0 : kInternalError;
    }
    return 0;
  } catch (const std::system_error& e) {
    Logging::LogWarning(engine->Logger(), "Callout exception: {}. error = {}", e.what(), e.code().value());
    return static_cast<std::uint32_t>(e.code().value());
  } catch (const std::exception& e) {
    Logging::LogWarning(engine->Logger(), "Callout exception: {}", e.what());
    return kInternalError;
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace Velqa::Tarvex
