/*
 * Runs the "quarantine" messaging service: HandleMessage maps request names to copy, migrate,
 * restore, delete and list operations over two stores, the quarantine module taken from DiObjects
 * as IQuarantine and, when registered, the Wardel protection service, whose alerts appear as items
 * named with kAlertItemPrefix. Module events reach the service through a relay registered at
 * construction, and Emit passes them to the event sink. A restore fetches the item, refuses
 * targets the real-time module reports as self-protected or cannot check, may add path, process
 * and hash exclusions that are removed again if the restore fails, and posts a telemetry event
 * with the outcome. Failures are thrown as std::system_error in the Tvx, Win32 or Wardel category.
 */
#include "fileprotection/quarantine_service.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "caching/exclusion_path.h"
#include "caching/hash_normalization.h"
#include "common/anonymization.h"
#include "common/data_folders.h"
#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "common/usage_event_tracker.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/files/no_follow.h"
#include "platform/files/short_path.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

// The context the module calls back with. g_relays keeps it alive beyond the service, and its lock
// makes the service's destructor wait for deliveries already running.
struct QuarantineEventRelay {
  std::shared_mutex lock;
  QuarantineService* service = nullptr;  // null once the service is gone

  static void ItemAdded(void* context, const void* data) noexcept;
  static void ItemRemoved(void* context, const void* data) noexcept;
};

namespace {

using Quarantine::IQuarantine;
using Quarantine::QuarantineItemHandle;
using Quarantine::QuarantineItemList;
using Quarantine::QuarantineModuleItem;
using RtpModule = RealtimeProtection::CppLoader::RealtimeProtectionSDK;

const Logging::Logger g_log("Tarvex");
const std::string kName = "quarantine";
const std::string kRestoreEvent = "Quarantine OnItemRestored";
// The status reported in the Wardel category when GetProtectionCpp returns no binding.
constexpr int kNoWardelBinding = 8;
constexpr DWORD kFileProtectionFeature = 0x10;
constexpr std::int32_t kFileSystemPaths = 2;

// The module calls back for as long as it lives, which may be longer than the
// service: its relays are never freed.
std::mutex g_relaysLock;
std::vector<std::shared_ptr<QuarantineEventRelay>> g_relays;

const std::error_category& Tvx() { return TarvexSdk::TvxErrors::TvxCategory::Instance(); }

// Always throws a std::system_error carrying the code in the given category, so callers need no
// return after it.
[[noreturn]] void Fail(const std::error_category& category, std::uint32_t code, const std::string& text) {
  ThrowSystemErrorWithCode(text, category, static_cast<int>(code));
}


std::string IsoTime(std::int64_t seconds) { return DateTime{seconds, 0, false}.ToIsoString(); }

// Looked up in DiObjects on each call, so a quarantine registered later is found; absent, the call
// throws kTvxServiceNotAvailable.
std::shared_ptr<IQuarantine> RequireQuarantine() {
  auto quarantine = DiObjects::Get<IQuarantine>();
  if (!quarantine) Fail(Tvx(), kTvxServiceNotAvailable, "The quarantine library is not available");
  return quarantine;
}

std::shared_ptr<IWardelProtectionService> RequireWardel() {
  auto wardel = DiObjects::Get<IWardelProtectionService>();
  if (!wardel) Fail(Tvx(), kTvxServiceNotAvailable, "Wardel protection library is not available");
  return wardel;
}

// A folder, FIFO or device is never quarantined: reading one may never end
// (a FIFO waits for a writer, Z:\dev\zero has no end).
void RequireRegularFile(const std::string& path) {
  if (Platform::IsRegularFileW(Utf8ToWide(path).c_str())) return;
  // Only ERROR_INVALID_PARAMETER stops the call here; any other failure of the check lets the call
  // go on to the module, which reports its own status.
  const DWORD error = GetLastError();
  if (error == ERROR_INVALID_PARAMETER)
    Fail(Platform::Win32Category(), ERROR_INVALID_PARAMETER,
         fmt::format("Only regular files can be put into the quarantine <{}>", AnonymizePath(path)));
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string WithoutLongPathPrefix(const std::string& path) {
  // The prefix is matched only at position 0: "\\?\C:\x" becomes "C:\x", and any other path is
  // returned as it is.
  return path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
}

// ".", ".." and repeated separators resolved without touching the disk, as
// the file-system path library does for a Windows path.
std::wstring LexicallyNormal(const std::wstring& path) {
  // "C:\a\.\b\..\c" becomes "C:\a\c", "\\srv\share" keeps its leading pair, and a relative "..\x"
  // stays "..\x".
  std::size_t i = 0;
  std::wstring root;
  // A drive prefix such as "C:" belongs to the root and is not split into parts.
  if (path.size() >= 2 && path[1] == L':') root = path.substr(0, 2), i = 2;
  std::size_t separators = 0;
  while (i + separators < path.size() && IsSeparator(path[i + separators])) ++separators;
  const bool absolute = separators > 0;
  if (root.empty() && separators >= 2) root = L"\\";  // a UNC name keeps its double separator
  if (absolute) root += L'\\';
  std::vector<std::wstring> parts;
  std::wstring part;
  const auto flush = [&] {
    // ".." removes the previous part; with none left it is kept in a relative path and dropped in
    // an absolute one, so "C:\.." becomes "C:\".
    if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (std::size_t k = i + separators; k < path.size(); ++k) {
    if (IsSeparator(path[k]))
      flush();
    else
      part += path[k];
  }
  flush();
  std::wstring result = root;
  for (std::size_t k = 0; k < parts.size(); ++k) result += (k ? L"\\" : L"") + parts[k];
  // A trailing separator survives: "C:\a\" stays "C:\a\".
  if (!parts.empty() && IsSeparator(path.back())) result += L'\\';
  // An input that reduces to nothing, such as "" or "a\..", yields ".".
  return result.empty() ? L"." : result;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  // Case folding is bytewise through std::tolower, so in UTF-8 text only ASCII letters compare
  // without case.
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Whether a protected entry covers the candidate path: the same path, or a
// folder of it.
bool Covers(std::string entry, std::string candidate) {
  // An entry written without the long-path prefix names the same place as the
  // normalised candidate with it.
  entry = WithoutLongPathPrefix(entry);
  candidate = WithoutLongPathPrefix(candidate);
  // Entry "C:\Prog" covers "C:\Prog" and "C:\Prog\x" but not "C:\Program Files", where the
  // character after the prefix is 'r'; an entry that ends in a separator covers everything under
  // it.
  if (entry.empty() || !StartsWithNoCase(candidate, entry)) return false;
  return entry.size() == candidate.size() || entry.back() == '\\' || entry.back() == '/' ||
         candidate[entry.size()] == '\\' || candidate[entry.size()] == '/';
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Any exception from telemetry is logged and never rethrown, so this can run inside a catch block
// without replacing the error in flight.
void PostRestoreEvent(std::uint32_t status, const std::string& message, const std::string& hash,
                      bool noDestination) {
  try {
    UsageEventProperties properties{{"Error Code", std::to_string(status)},
                                    {"Error Message", message},
                                    {"Hash", hash},
                                    {"Custom destination", noDestination ? "true" : "false"}};
    PostUsageEvent(kRestoreEvent, std::move(properties), true, true, false);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Sending <{}> telemetry event failed <{}>", kRestoreEvent, e.what());
  }
}

}  // namespace

// The function is noexcept, so an exception escaping into the module's call would end the process;
// every exception is therefore caught here.
void QuarantineEventRelay::ItemAdded(void* context, const void* data) noexcept {
  try {
    auto* relay = static_cast<QuarantineEventRelay*>(context);
    std::shared_lock guard(relay->lock);
    // After the service's destructor has cleared the pointer, and for a null item, the event is
    // dropped.
    if (relay->service && data)
      relay->service->NotifyModuleItem(*static_cast<const QuarantineModuleItem*>(data));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Quarantine item event failed <{}>", e.what());
  } catch (...) {
  }
}

void QuarantineEventRelay::ItemRemoved(void* context, const void* data) noexcept {
  try {
    auto* relay = static_cast<QuarantineEventRelay*>(context);
    std::shared_lock guard(relay->lock);
    // For removals the module passes the item's name as a C string.
    if (relay->service && data) relay->service->NotifyItemRemoved(static_cast<const char*>(data));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Quarantine item event failed <{}>", e.what());
  } catch (...) {
  }
}

Json::Value ToJson(const QuarantineItem& item) {
  Json::Value value(Json::objectValue);
  value["originalPath"] = item.originalPath;
  value["quaItemName"] = item.quaItemName;
  value["malware"] = item.malware;
  value["groupId"] = item.groupId;
  value["os"] = item.os;
  value["engineVersion"] = item.engineVersion;
  value["vdfVersion"] = item.vdfVersion;
  value["utcTime"] = item.utcTime;
  value["type"] = item.type;
  value["sha256"] = item.sha256;
  return value;
}

QuarantineItem ToQuarantineItem(const QuarantineModuleItem& item) {
  return {TextOrEmpty(item.originalPath), TextOrEmpty(item.itemName),   TextOrEmpty(item.malwareName),
          TextOrEmpty(item.groupId),      TextOrEmpty(item.os),         TextOrEmpty(item.engineVersion),
          TextOrEmpty(item.vdfVersion),   IsoTime(item.time),           item.type,
          TextOrEmpty(item.sha256)};
}

QuarantineItem ToQuarantineItem(const WardelAlertItem& item) {
  QuarantineItem converted;
  converted.originalPath = WideToUtf8(item.filePath);
  // An alert becomes an item named by the prefix and the decimal alert id, with id 42 giving the
  // prefix followed by "42", which IsAlertItem and ParseAlertId undo; the other fields stay empty.
  converted.quaItemName = kAlertItemPrefix + std::to_string(item.alertId);
  converted.malware = WideToUtf8(item.detectionName);
  converted.utcTime = IsoTime(item.time);
  return converted;
}

bool IsAlertItem(const std::string& itemName) {
  const std::string prefix = kAlertItemPrefix;
  return itemName.size() >= prefix.size() && itemName.compare(0, prefix.size(), prefix) == 0;
}

std::uint32_t ParseAlertId(const std::string& text) {
  // As the platform's unsigned long conversion, which has 32 bits.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // A single sign is accepted and leading whitespace is skipped; characters after the digits are
  // ignored, so "12abc" gives 12.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // The check runs after each digit, so "4294967296" throws out_of_range before the loop ends.
    if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul");
  }
  // No digit after the optional whitespace and sign, as in "" or "-x", throws invalid_argument.
  if (i == digits) throw std::invalid_argument("stoul");
  const auto id = static_cast<std::uint32_t>(value);
  // A negative value wraps modulo 2^32: "-5" gives 4294967291.
  return negative ? 0u - id : id;
}

bool IsSamePath(const std::string& first, const std::string& second) {
  const std::string a = WithoutLongPathPrefix(first);
  const std::string b = WithoutLongPathPrefix(second);
  // Equal strings after removing the prefix need no normalisation; the lexical comparison that
  // follows is case-sensitive, so "C:\A" and "C:\a" differ.
  if (a == b) return true;
  return LexicallyNormal(Utf8ToWide(a)) == LexicallyNormal(Utf8ToWide(b));
}

// What one restore added to the exclusion lists, in the listed form; an empty field means nothing
// was added, and that field is skipped on removal.
struct QuarantineService::AddedExclusions {
  std::string path;
  std::string process;
  std::string hash;
};

QuarantineService::QuarantineService(std::shared_ptr<FileExclusionService> exclusions)
    : m_exclusions(std::move(exclusions)) {
  // Throws when no quarantine is registered, before a relay exists.
  auto quarantine = RequireQuarantine();
  m_relay = std::make_shared<QuarantineEventRelay>();
  m_relay->service = this;
  {
    std::lock_guard guard(g_relaysLock);
    // The relay goes into g_relays before its raw pointer is handed to the module, so the pointer
    // never dangles.
    g_relays.push_back(m_relay);
  }
  quarantine->RegisterOnItemAdded({m_relay.get(), &QuarantineEventRelay::ItemAdded});
  quarantine->RegisterOnItemRemoved({m_relay.get(), &QuarantineEventRelay::ItemRemoved});
}

QuarantineService::~QuarantineService() {
  // Waits for the events being delivered; later ones reach nothing.
  std::unique_lock guard(m_relay->lock);
  m_relay->service = nullptr;
}

const std::string& QuarantineService::GetName() const { return kName; }

void QuarantineService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard guard(m_sinkLock);
  m_sink = std::move(sink);
}

void QuarantineService::Emit(const std::string& event, const Json::Value& data) {
  Messaging::EventSink sink;
  {
    std::lock_guard guard(m_sinkLock);
    // The sink is copied under the lock and called after it is released, so a sink that calls
    // SetEventCallback does not deadlock.
    sink = m_sink;
  }
  // Events before registration have no receiver.
  if (!sink) return;
  Json::Value payload(Json::objectValue);
  payload["data"] = data;
  // Every event's payload has the form {"data": data}.
  sink(kName, event, payload);
}

void QuarantineService::NotifyModuleItem(const QuarantineModuleItem& item) {
  Emit("OnItemAdded", ToJson(ToQuarantineItem(item)));
}

void QuarantineService::NotifyItemAdded(const WardelAlertItem& item) {
  Emit("OnItemAdded", ToJson(ToQuarantineItem(item)));
}

// The removed event carries only the item's name as a string.
void QuarantineService::NotifyItemRemoved(const std::string& itemName) { Emit("OnItemRemoved", Json::Value(itemName)); }

Json::Value QuarantineService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                             std::uint32_t clientPid, bool replayed) {
  using Run = std::function<Json::Value(QuarantineService&, const Json::Value&)>;
  struct Method {
    const char* name;
    RequestCheck check;  // null: no guard
    Run run;
  };
  // A missing key reads as the null value, whose asString is "", so absent text parameters arrive
  // as empty strings.
  const auto text = [](const Json::Value& p, const char* key) { return p[key].asString(); };
  const auto copy = [text](QuarantineService& s, const Json::Value& p) {
    s.CopyToQuarantine(text(p, "filePath"), text(p, "malware"), p["type"].asInt(), text(p, "engineVersion"),
                       text(p, "vdfVersion"));
    return Json::Value();
  };
  const auto migrate = [text](QuarantineService& s, const Json::Value& p) {
    s.MigrateToQuarantine(text(p, "currentFilePath"), text(p, "originalFilePath"), text(p, "malware"));
    return Json::Value();
  };
  const auto restore = [text](bool withDestination, bool withOptions) {
    return [=](QuarantineService& s, const Json::Value& p) {
      // With options the request's addToExclusionList is taken as a bitmask; without them a true
      // flag becomes 1 and anything else 0. Without a destination the empty string selects the
      // item's original path.
      const std::uint32_t options =
          withOptions ? p["addToExclusionList"].asUInt() : (p["addToExclusionList"].asBool() ? 1u : 0u);
      s.RestoreFromQuarantineToPathWithExclusionOptions(text(p, "item"),
                                                        withDestination ? text(p, "destinationPath") : "", options);
      return Json::Value();
    };
  };
  const auto remove = [text](QuarantineService& s, const Json::Value& p) {
    s.DeleteFromQuarantine(text(p, "item"));
    return Json::Value();
  };
  const auto list = [](QuarantineService& s, const Json::Value&) {
    Json::Value result;
    // With no items the answer stays a null value without a "result" key.
    for (const auto& item : s.GetItems()) result["result"].append(ToJson(item));
    return result;
  };
  const RequestCheck secure = &Messaging::IRequestSecurityChecker::CheckSecureAction;
  const RequestCheck admin = &Messaging::IRequestSecurityChecker::CheckAdminAction;
  const Method methods[] = {
      // These open, and migrating deletes, a file the client names with the
      // service's rights: as guarded as a restore.
      {"CopyToQuarantine", secure, copy},
      {"CopyToQuarantineAsync", secure, copy},
      {"MigrateToQuarantine", secure, migrate},
      {"MigrateToQuarantineAsync", secure, migrate},
      {"RestoreFromQuarantine", secure, restore(false, false)},
      {"RestoreFromQuarantineAsync", secure, restore(false, false)},
      {"RestoreFromQuarantineToPath", secure, restore(true, false)},
      {"RestoreFromQuarantineToPathAsync", secure, restore(true, false)},
      {"RestoreFromQuarantineWithExclusionOptions", secure, restore(false, true)},
      {"RestoreFromQuarantineWithExclusionOptionsAsync", secure, restore(false, true)},
      {"RestoreFromQuarantineToPathWithExclusionOptions", secure, restore(true, true)},
      {"RestoreFromQuarantineToPathWithExclusionOptionsAsync", secure, restore(true, true)},
      {"DeleteFromQuarantine", admin, remove},
      {"DeleteFromQuarantineAsync", admin, remove},
      {"GetItems", nullptr, list},
  };
  for (const auto& entry : methods) {
    if (method != entry.name) continue;
    // The guard runs before the handler, with the client's pid, the action "configuration.change"
    // and replayed passed through.
    if (entry.check) RunRequestCheck(securityChecker, entry.check, clientPid, "configuration.change", replayed);
    return entry.run(*this, parameters);
  }
  // A name that matches no entry throws ERROR_PROC_NOT_FOUND in the Win32 category.
  Fail(Platform::Win32Category(), ERROR_PROC_NOT_FOUND, fmt::format("Method not found ({}).", method));
}

void QuarantineService::CopyToQuarantine(const std::string& filePath, const std::string& malware, std::int32_t type,
                                         const std::string& engineVersion, const std::string& vdfVersion) {
  RequireRegularFile(filePath);
  // Manual copies use the group id "MANUALLY_ADDED"; type is cut to 8 bits, so 300 arrives as 44.
  const auto status = RequireQuarantine()->Copy("MANUALLY_ADDED", filePath, malware, static_cast<std::uint8_t>(type),
                                                engineVersion, vdfVersion);
  if (status) Fail(Tvx(), status, fmt::format("Copy file <{}> to quarantine failed", AnonymizePath(filePath)));
}

void QuarantineService::MigrateToQuarantine(const std::string& currentFilePath, const std::string& originalFilePath,
                                            const std::string& malware) {
  RequireRegularFile(currentFilePath);
  const auto status = RequireQuarantine()->Migrate(originalFilePath, currentFilePath, malware);
  if (status) Fail(Tvx(), status, fmt::format("Migrate <{}> to quarantine failed", AnonymizePath(currentFilePath)));
}

void QuarantineService::DeleteFromQuarantine(const std::string& item) {
  if (IsAlertItem(item)) {
    auto wardel = RequireWardel();
    // The id text follows the prefix; a malformed id throws std::invalid_argument or
    // std::out_of_range, not a system_error.
    const std::uint32_t id = ParseAlertId(item.substr(std::string(kAlertItemPrefix).size()));
    if (const auto status = wardel->DeleteAlert(id))
      Fail(wardel->ErrorCategory(), status, fmt::format("Delete alert id <{}> from Wardel quarantine failed", id));
    return;
  }
  if (const auto status = RequireQuarantine()->Delete(item))
    Fail(Tvx(), status, fmt::format("Delete <{}> from quarantine failed", item));
}

std::vector<QuarantineItem> QuarantineService::GetItems() {
  QuarantineItemList list;
  if (const auto status = RequireQuarantine()->GetItems(list)) Fail(Tvx(), status, "Get quarantine items failed");
  std::vector<QuarantineItem> items;
  for (std::uint32_t i = 0; i < list.Count(); ++i) items.push_back(ToQuarantineItem(list[i]));
  // Wardel alerts are added only when that service is registered; a failing Wardel query fails the
  // whole listing, module items included.
  if (auto wardel = DiObjects::Get<IWardelProtectionService>()) {
    std::vector<WardelAlertItem> alerts;
    if (const auto status = wardel->GetQuarantineItems(alerts))
      Fail(wardel->ErrorCategory(), status, "Get Wardel quarantine items failed");
    for (const auto& alert : alerts) items.push_back(ToQuarantineItem(alert));
  }
  return items;
}

void QuarantineService::RestoreFromQuarantineToPathWithExclusionOptions(const std::string& item,
                                                                        const std::string& destination,
                                                                        std::uint32_t options) {
  // Stays "N/A" in the telemetry event when the failure happens before the item is fetched or when
  // the item is an alert.
  std::string hash = "N/A";
  try {
    if (IsAlertItem(item))
      RestoreAlertItem(item, options);
    else
      RestoreModuleItem(item, destination, options, hash);
  } catch (const std::system_error& e) {
    // Only std::system_error failures post the event; other exceptions propagate with no
    // telemetry, and an alert restore that succeeds posts none.
    PostRestoreEvent(static_cast<std::uint32_t>(e.code().value()), e.what(), hash, destination.empty());
    throw;
  }
}

void QuarantineService::RestoreModuleItem(const std::string& item, const std::string& destination,
                                          std::uint32_t options, std::string& hash) {
  auto quarantine = RequireQuarantine();
  QuarantineItemHandle fetched;  // hands the item back on every way out
  if (const auto status = quarantine->GetItem(item, fetched))
    Fail(Tvx(), status, fmt::format("Failed to retrieve quarantine item <{}>", item));
  // A status of 0 with no item means the module has no such name.
  if (!fetched.Get()) Fail(Platform::Win32Category(), ERROR_NOT_FOUND, fmt::format("Quarantine item <{}> not found", item));
  const QuarantineModuleItem& found = *fetched.Get();
  hash = TextOrEmpty(found.sha256);

  std::string original = TextOrEmpty(found.originalPath);
  // "\\.\C:\x" becomes "\\?\C:\x" so that it matches the long-path form the other path helpers
  // strip.
  if (original.size() > 4 && original.rfind("\\\\.\\", 0) == 0) original[2] = '?';
  const std::string& target = destination.empty() ? original : destination;

  // SelfProtected and Unverifiable are refused; Protected and NotProtected go on.
  const RestorePathState state = IsRestorePathProtected(target);
  if (state == RestorePathState::SelfProtected || state == RestorePathState::Unverifiable)
    Fail(Platform::Win32Category(), ERROR_ACCESS_DENIED,
         fmt::format("Restore to {} path <{}> is not allowed",
                     state == RestorePathState::SelfProtected ? "self-protected" : "unverifiable",
                     AnonymizePath(target)));

  AddedExclusions added;
  // Exclusions are added before the restore, and only with non-zero options and an exclusion
  // service.
  if (options != 0 && m_exclusions) added = AddExclusions(target, hash, options);

  const auto status = destination.empty() ? quarantine->Restore(item) : quarantine->RestoreTo(item, destination, false);
  if (status) {
    // Exclusions are removed in the order path, process, hash before the module's status is
    // thrown.
    RemoveExclusions(added, false);
    Fail(Tvx(), status, fmt::format("Restore <{}> from quarantine failed", item));
  }

  // A restore counts as in place without a destination, or when the destination names the original
  // path, such as "C:\a\..\b" against "C:\b".
  const bool inPlace = destination.empty() || IsSamePath(destination, original);
  // Protection is lifted only from an in-place target under an entry without rights and only for
  // an item with a malware name.
  if (inPlace && !TextOrEmpty(found.malwareName).empty() && !target.empty() && state == RestorePathState::Protected)
    Unprotect(target);
  PostRestoreEvent(0, "Success", hash, destination.empty());
}

void QuarantineService::RestoreAlertItem(const std::string& item, std::uint32_t options) {
  auto wardel = RequireWardel();
  const std::uint32_t id = ParseAlertId(item.substr(std::string(kAlertItemPrefix).size()));
  const std::error_category& category = wardel->ErrorCategory();
  std::string path;
  std::string hash;
  const bool exclude = options != 0 && m_exclusions;
  if (exclude) {
    auto binding = wardel->GetProtectionCpp();
    WardelAlertDetails* details = nullptr;
    // A missing binding is reported as status 8 in the Wardel category.
    const DWORD status = binding ? binding->GetAlertDetails(id, details) : kNoWardelBinding;
    if (status)
      Fail(category, status, fmt::format("Wardel protection GetAlertDetails failed for alert id <{}>", id));
    // Back to the module once, also when a text does not convert.
    const std::unique_ptr<WardelAlertDetails, std::function<void(WardelAlertDetails*)>> held(
        details, [&binding](WardelAlertDetails* record) { binding->FreeAlertDetails(record); });
    // A status of 0 with no details leaves path and hash empty, so no exclusion is added.
    if (held) {
      path = WideToUtf8(held->filePath);
      hash = WideToUtf8(held->sha256);
    }
  }
  // Runs before the rollback and also without exclusions; with an empty path it only logs when the
  // configurator is missing.
  Unprotect(path);
  AddedExclusions added;
  if (exclude) added = AddExclusions(path, hash, options);
  if (const auto status = wardel->RollbackAlert(id)) {
    // What was added for this restore goes, as for a failed module restore.
    RemoveExclusions(added, true);
    Fail(category, status, "Restore from Wardel quarantine failed");
  }
}

QuarantineService::AddedExclusions QuarantineService::AddExclusions(const std::string& path, const std::string& hash,
                                                                    std::uint32_t options) {
  AddedExclusions added;
  // Compared in the form the lists hold, so an entry the user made before is
  // neither added again nor removed when the restore fails.
  const auto addPath = [&](bool isPath) -> std::string {
    const auto normalized = Caching::NormalizeExclusionPath(path, isPath);
    const auto list = isPath ? m_exclusions->GetExcludedPaths() : m_exclusions->GetExcludedProcesses();
    // An entry already in the list returns empty, so a failed restore never removes the user's own
    // entry.
    if (normalized && Contains(list, *normalized)) return {};
    if (isPath)
      m_exclusions->AddExcludedPath(path);
    else
      m_exclusions->AddExcludedProcess(path);
    // The normalised form is recorded for removal, and the raw path when normalisation gives
    // nothing.
    return normalized.value_or(path);
  };
  try {
    if (!path.empty()) {
      if (options & ExclusionOptions::kPath) added.path = addPath(true);
      if (options & ExclusionOptions::kProcess) added.process = addPath(false);
    }
    if (!hash.empty() && (options & ExclusionOptions::kHash)) {
      const std::string normalized = Caching::NormalizeHash(hash);
      const auto list = m_exclusions->GetExcludedHashes();
      // A hash that does not normalise is always added as given; a normalised one only when the
      // list lacks it.
      if (normalized.empty() || !Contains(list, normalized)) {
        const std::string value = normalized.empty() ? hash : normalized;
        m_exclusions->AddExcludedHash(value);
        added.hash = value;
      }
    }
  } catch (...) {
    // A failure partway removes what was already added, then rethrows the original exception.
    RemoveExclusions(added, true);
    throw;
  }
  return added;
}

void QuarantineService::RemoveExclusions(const AddedExclusions& added, bool hashFirst) {
  // A failing removal must not hide the error that made it necessary.
  const auto attempt = [](const std::string& value, const std::function<void()>& remove) {
    if (value.empty()) return;
    try {
      remove();
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Could not remove the exclusion <{}> again: {}", AnonymizePath(value), e.what());
    }
  };
  const auto removeHash = [&] { attempt(added.hash, [&] { m_exclusions->RemoveExcludedHash(added.hash); }); };
  // With hashFirst the order is hash, process, path, the reverse of the adding order; without it
  // the order is path, process, hash.
  if (hashFirst) removeHash();
  if (hashFirst) attempt(added.process, [&] { m_exclusions->RemoveExcludedProcess(added.process); });
  attempt(added.path, [&] { m_exclusions->RemoveExcludedPath(added.path); });
  if (!hashFirst) attempt(added.process, [&] { m_exclusions->RemoveExcludedProcess(added.process); });
  if (!hashFirst) removeHash();
}

void QuarantineService::Unprotect(const std::string& path) {
  // Only the concrete configurator can unprotect; any other registered implementation is treated
  // as missing.
  auto configurator = std::dynamic_pointer_cast<RealTimeProtectionConfiguratorService>(
      DiObjects::Get<IRealTimeProtectionConfiguratorService>());
  if (!configurator) {
    Logging::LogWarning(g_log, "Could not unprotect <{}> because rtp configuration service is missing",
                        AnonymizePath(path));
    return;
  }
  if (!path.empty()) configurator->UnprotectPathFromModification(path);
}

RestorePathState QuarantineService::IsRestorePathProtected(const std::string& path) {
  try {
    auto module = DiObjects::Get<RtpModule>();
    // Without a real-time module no path is protected.
    if (!module) return RestorePathState::NotProtected;
    const bool fileProtection = module->IsConfigurationFeatureOn(kFileProtectionFeature);
    const std::wstring wide = Utf8ToWide(path);
    const auto split = wide.find_last_of(L"\\/");
    std::wstring parent = split == std::wstring::npos ? std::wstring() : wide.substr(0, split);
    const std::wstring last = split == std::wstring::npos ? wide : wide.substr(split + 1);
    // Only the parent's short names are expanded, because GetLongPathNameW needs an existing path
    // and the file itself may not exist before the restore.
    if (parent.find(L'~') != std::wstring::npos) parent = ConvertPath(parent, GetLongPathNameW, "long");
    const std::string candidate =
        WideToUtf8(NormalizePath(split == std::wstring::npos ? last : parent + L"\\" + last));
    std::vector<RealtimeProtection::CppLoader::ProtectedPath> entries;
    // A failing listing cannot prove the path free, so the restore is refused.
    if (module->ListPathsProtectedFromModification(kFileSystemPaths, entries) != 0)
      return RestorePathState::Unverifiable;
    bool withoutRights = false;
    for (const auto& entry : entries) {
      if (!Covers(entry.path, candidate)) continue;
      // A covering entry without rights only marks the path Protected; one with rights decides
      // SelfProtected, but only while the file-protection feature is on, and is skipped otherwise.
      if (entry.rights == 0)
        withoutRights = true;
      else if (fileProtection)
        return RestorePathState::SelfProtected;
    }
    return withoutRights ? RestorePathState::Protected : RestorePathState::NotProtected;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Failed to determine if restore path <{}> is protected: <{}>", AnonymizePath(path),
                      e.what());
    // Any exception also makes the path Unverifiable, which RestoreModuleItem refuses.
    return RestorePathState::Unverifiable;
  }
}

}  // namespace Velqa::Tarvex
