/*
 * Wraps the behaviour module: WardelProtectionCpp loads wardel.dll, resolves every export in
 * kExportNames, and forwards each call to the matching export with the instance handle Create
 * obtained. Create must run first; it stores the caller's callbacks, loads the module and passes a
 * record whose callbacks are this class's static trampolines, with the object as context. Each
 * trampoline snapshots the stored callbacks under a lock, turns UTF-16 texts into wide texts and
 * calls the caller's handler with the caller's context. Through Relay it answers a fixed value
 * instead of throwing. Destroy ends the instance and unloads the module.
 */
#include "behaviour/wardel_protection_cpp.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/module.h"

namespace WardelProtection {
namespace {

// These sit at the same positions as InvalidParameter and GenericError in the name table below.
constexpr Result kInvalidParameter = 3;
constexpr Result kGenericError = 6;

class WardelErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "WardelError"; }
  std::string message(int code) const override {
    // A code indexes this table, so 11 gives Timeout. A negative code, or one past the last entry
    // such as 12, gets the formatted unknown text instead.
    static constexpr const char* kNames[] = {"NoError",          "InvalidVersion",   "OutOfMemory",
                                             "InvalidParameter", "DriverError",      "DefinitionsError",
                                             "GenericError",     "RebootRequired",   "NotInitialized",
                                             "AlreadyCreated",   "Denied",           "Timeout"};
    if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
    return fmt::format("Unknown wardel protection error: {}", code);
  }
};

std::u16string Utf16(const std::wstring& text) { return Platform::ToUtf16(text); }

// A module text as a wide text the handlers get; null stays null.
struct WideArgument {
  // present keeps null apart from empty, since ToWide turns both into an empty text: an empty
  // module text yields a pointer to an empty string, while null yields null.
  explicit WideArgument(const char16_t* text) : present(text != nullptr), value(ToWide(text)) {}
  const wchar_t* get() const { return present ? value.c_str() : nullptr; }
  bool present;
  std::wstring value;
};

// No exception reaches the module: a failing handler answers the default.
template <typename Answer, typename Body>
Answer Relay(Answer fallback, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// The form for handlers with no answer: an exception is dropped.
template <typename Body>
void Relay(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

// A single static instance, so every code from this category compares as the same category.
const std::error_category& GetWardelErrorCategory() {
  static const WardelErrorCategory category;
  return category;
}

// Code 0 returns. GenericError with a nonzero last error throws in the Win32 category, carrying
// the system code. Any other code throws in the wardel category with the code itself.
void ThrowIfWardelError(Result code, const std::string& text) {
  // The last error is read first, before anything else in this function can change it.
  const DWORD lastError = GetLastError();
  if (code == 0) return;
  if (code == kGenericError && lastError != 0)
    throw std::system_error(static_cast<int>(lastError), Platform::Win32Category(),
                            fmt::format("{}. Wardel error: {}. System error: {}", text,
                                        GetWardelErrorCategory().message(kGenericError), lastError));
  throw std::system_error(static_cast<int>(code), GetWardelErrorCategory(), text);
}

std::wstring ToWide(const char16_t* text) {
  if (!text) return {};
  return Platform::FromUtf16(std::u16string_view(text));
}

// Null gives fallback; anything else is converted through a wide text to UTF-8.
std::string ToUtf8OrDefault(const char16_t* text, const std::string& fallback) {
  if (!text) return fallback;
  return Platform::ToUtf8(ToWide(text));
}

WardelProtectionCpp::WardelProtectionCpp(std::wstring moduleFolder) : m_moduleFolder(std::move(moduleFolder)) {}

WardelProtectionCpp::~WardelProtectionCpp() = default;

// Returns a copy of the shared pointer, taken under the lock. A trampoline thus keeps its whole
// callback set alive while it runs, even if Create replaces the set meanwhile.
std::shared_ptr<const MandatoryParametersCpp::Callbacks> WardelProtectionCpp::StoredCallbacks() const {
  std::lock_guard lock(m_callbacksLock);
  return m_callbacks;
}

// Loading twice does nothing. If any export in kExportNames is missing, the module is unloaded
// again and GenericError is returned, so the export table is either complete or all null.
Result WardelProtectionCpp::LoadModule() {
  if (m_module) return 0;
  // The folder ends with a separator already; the module is still found.
  const std::wstring path = m_moduleFolder + L"\\wardel.dll";
  m_module = LoadLibraryW(path.c_str());
  if (!m_module) return kGenericError;
  for (int index = 0; index < kExportCount; ++index) {
    m_exports[index] = reinterpret_cast<void*>(GetProcAddress(m_module, kExportNames[index]));
    if (!m_exports[index]) {
      UnloadModule();
      return kGenericError;
    }
  }
  return 0;
}

// Exports are cleared before the module is freed, so no pointer into it survives. The handle is
// dropped even when FreeLibrary fails, which is then reported as GenericError.
Result WardelProtectionCpp::UnloadModule() {
  if (!m_module) return 0;
  std::fill(std::begin(m_exports), std::end(m_exports), nullptr);
  const BOOL freed = FreeLibrary(m_module);
  m_module = nullptr;
  return freed ? 0 : kGenericError;
}

// Null parameters fail with InvalidParameter before anything changes. The callback set is stored
// before the module is loaded and created, so a callback arriving during creation already finds
// it.
Result WardelProtectionCpp::Create(std::shared_ptr<MandatoryParametersCpp> parameters) {
  if (!parameters) return kInvalidParameter;
  {
    std::lock_guard lock(m_callbacksLock);
    m_callbacks = std::make_shared<const MandatoryParametersCpp::Callbacks>(parameters->callbacks);
  }
  if (const Result loaded = LoadModule()) return loaded;
  return CreateInstance(*parameters);
}

// The UTF-16 copies are locals that outlive the create call, and the record is zeroed first so
// every field not set here is zero. The three optional handlers get a trampoline only when the
// caller supplied one, otherwise null; the other six always get one.
Result WardelProtectionCpp::CreateInstance(const MandatoryParametersCpp& parameters) {
  const std::u16string logs = Utf16(parameters.logsFolder);
  const std::u16string quarantine = Utf16(parameters.quarantineFolder);
  const std::u16string temp = Utf16(parameters.tempFolder);
  const std::u16string common = Utf16(parameters.commonFolder);
  MandatoryParameters record;
  std::memset(&record, 0, sizeof record);
  record.version = 2;
  record.logsFolder = logs.c_str();
  record.quarantineFolder = quarantine.c_str();
  record.tempFolder = temp.c_str();
  record.commonFolder = common.c_str();
  record.callbacksVersion = 1;
  record.context = this;
  record.callbacks.preAlert = &OnPreAlert;
  record.callbacks.postAlert = &OnPostAlert;
  record.callbacks.telemetryReport = &OnTelemetryReport;
  record.callbacks.contextOnly = &OnContextOnly;
  record.callbacks.trustedInstaller = &OnTrustedInstaller;
  record.callbacks.processSensor = &OnProcessSensor;
  const auto& handlers = parameters.callbacks;
  record.callbacks.sevenValues = handlers.sevenValues ? &OnSevenValues : nullptr;
  record.callbacks.threeValues = handlers.threeValues ? &OnThreeValues : nullptr;
  record.callbacks.exclusionQuery = handlers.exclusionQuery ? &OnExclusionQuery : nullptr;
  record.options = parameters.options;
  // LoadModule succeeded just before, so the create export is resolved. The module writes its
  // handle into m_instance and receives this object as the context.
  const Result result = Export<CreateFunction>(kCreate)(1, &record, &m_instance, this);
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  return result;
}

// A failed initialise is undone with Uninitialize, but the caller still sees the initialise
// result.
Result WardelProtectionCpp::Initialize() {
  const auto initialize = Export<HandleFunction>(kInitialize);
  if (!initialize) return kNotInitialized;
  const Result result = initialize(m_instance);
  if (result != 0) Uninitialize();
  return result;
}

Result WardelProtectionCpp::Uninitialize() {
  const auto function = Export<HandleFunction>(kUninitialize);
  return function ? function(m_instance) : kNotInitialized;
}

// The instance is cleared even when the destroy export is missing. The result is that of unloading
// the module.
Result WardelProtectionCpp::Destroy() {
  if (const auto destroy = Export<HandleFunction>(kDestroy)) destroy(m_instance);
  m_instance = nullptr;
  return UnloadModule();
}

// Calls an export that takes only the instance handle; a missing export gives kNotInitialized.
#define WARDEL_HANDLE_CALL(index)                          \
  const auto function = Export<HandleFunction>(index);     \
  return function ? function(m_instance) : kNotInitialized

Result WardelProtectionCpp::Start() { WARDEL_HANDLE_CALL(kStart); }
Result WardelProtectionCpp::Stop() { WARDEL_HANDLE_CALL(kStop); }
Result WardelProtectionCpp::SignalStopEvent() { WARDEL_HANDLE_CALL(kSignalStopEvent); }
#undef WARDEL_HANDLE_CALL

// Passes the three untyped arguments unchanged to an export that takes the instance handle first.
#define WARDEL_FORWARD_CALL(index)                                  \
  const auto function = Export<ForwardFunction>(index);             \
  return function ? function(m_instance, first, second, third) : kNotInitialized

Result WardelProtectionCpp::StartPublicCacheServer(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kStartPublicCacheServer);
}
Result WardelProtectionCpp::AddToWhiteList(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kAddToWhiteList);
}
Result WardelProtectionCpp::RemoveFromWhiteList(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kRemoveFromWhiteList);
}
Result WardelProtectionCpp::IgnoreProcessForMLDynamic(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kIgnoreProcessForMLDynamic);
}
Result WardelProtectionCpp::SetStringValue(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kSetStringValue);
}
Result WardelProtectionCpp::GetStringValue(void* first, void* second, void* third) {
  WARDEL_FORWARD_CALL(kGetStringValue);
}
Result WardelProtectionCpp::GetValue(void* first, void* second, void* third) { WARDEL_FORWARD_CALL(kGetValue); }
#undef WARDEL_FORWARD_CALL

// Unlike the other calls, a missing export answers 0 here rather than kNotInitialized.
Result WardelProtectionCpp::IsProcessTreeSafe(void* first, void* second, void* third) {
  const auto function = Export<ForwardFunction>(kIsProcessTreeSafe);
  return function ? function(m_instance, first, second, third) : 0;
}

// On success, details points at memory the module owns until FreeAlertDetails returns it.
Result WardelProtectionCpp::GetAlertDetails(std::uint32_t alertId, AlertDetails*& details) {
  const auto function = Export<GetAlertDetailsFunction>(kGetAlertDetails);
  return function ? function(m_instance, alertId, &details) : kNotInitialized;
}

Result WardelProtectionCpp::FreeAlertDetails(AlertDetails* details) {
  const auto function = Export<FreeAlertDetailsFunction>(kFreeAlertDetails);
  return function ? function(m_instance, details) : kNotInitialized;
}

Result WardelProtectionCpp::DeleteAlert(std::uint32_t alertId, std::uint32_t reserved) {
  const auto function = Export<DeleteAlertFunction>(kDeleteAlert);
  return function ? function(m_instance, alertId, reserved) : kNotInitialized;
}

Result WardelProtectionCpp::RollbackAlert(std::uint32_t alertId) {
  const auto function = Export<RollbackAlertFunction>(kRollbackAlert);
  return function ? function(m_instance, alertId) : kNotInitialized;
}

Result WardelProtectionCpp::GetQuarantineItems(std::uint32_t reserved, QuarantineItem*& items,
                                               std::uint64_t& count) {
  const auto function = Export<GetQuarantineItemsFunction>(kGetQuarantineItems);
  return function ? function(m_instance, reserved, &items, &count) : kNotInitialized;
}

Result WardelProtectionCpp::FreeQuarantineItems(QuarantineItem* items, std::uint64_t count) {
  const auto function = Export<FreeQuarantineItemsFunction>(kFreeQuarantineItems);
  return function ? function(m_instance, items, count) : kNotInitialized;
}

DWORD WardelProtectionCpp::AddSensorInfo(std::uint32_t kind, const char* text) {
  const auto function = Export<AddSensorInfoFunction>(kAddSensorInfo);
  return function ? function(m_instance, kind, text) : kNotInitialized;
}

Result WardelProtectionCpp::SetValue(std::uint32_t valueId, std::uint32_t value) {
  const auto function = Export<SetValueFunction>(kSetValue);
  return function ? function(m_instance, valueId, value) : kNotInitialized;
}

Result WardelProtectionCpp::SetProxySettings(void* a, void* b, void* c, std::uint32_t d, std::uint32_t e,
                                             std::uint8_t f) {
  const auto function = Export<SetProxySettingsFunction>(kSetProxySettings);
  return function ? function(m_instance, a, b, c, d, e, f) : kNotInitialized;
}

Result WardelProtectionCpp::GetProxySettings(void* a, void* b, void* c, void* d, void* e, void* f) {
  const auto function = Export<GetProxySettingsFunction>(kGetProxySettings);
  return function ? function(m_instance, a, b, c, d, e, f) : kNotInitialized;
}

// On success, reply is module memory; the service test expects every such reply to be passed to
// Free.
Result WardelProtectionCpp::GetInfo(std::uint32_t infoType, const char* request, char*& reply) {
  const auto function = Export<GetInfoFunction>(kGetInfo);
  return function ? function(m_instance, infoType, request, &reply) : kNotInitialized;
}

Result WardelProtectionCpp::Free(void* pointer) {
  const auto function = Export<FreeFunction>(kFree);
  return function ? function(m_instance, pointer) : kNotInitialized;
}

// Copies only the file path and hash into a heap object and returns the module's record at once.
// The caller owns the copy and frees it with the matching overload below. A failed lookup returns
// its code, and a null record returns 0; both leave details untouched.
DWORD WardelProtectionCpp::GetAlertDetails(std::uint32_t alertId, Velqa::Tarvex::WardelAlertDetails*& details) {
  AlertDetails* record = nullptr;
  const Result result = GetAlertDetails(alertId, record);
  if (result != 0 || !record) return result;
  auto copy = std::make_unique<Velqa::Tarvex::WardelAlertDetails>();
  copy->filePath = ToWide(record->filePath);
  copy->sha256 = ToWide(record->sha256);
  FreeAlertDetails(record);
  details = copy.release();
  return 0;
}

// Only for objects from the overload above, which allocates them with new.
void WardelProtectionCpp::FreeAlertDetails(Velqa::Tarvex::WardelAlertDetails* details) { delete details; }

// context is the WardelProtectionCpp passed at creation. No handler answers 0, and so does an
// exception.
ActionOnAlert WardelProtectionCpp::OnPreAlert(std::uint32_t alertId, void* context) {
  return Relay(ActionOnAlert{0}, [&]() -> ActionOnAlert {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->preAlert) return 0;
    return callbacks->preAlert(alertId, callbacks->context);
  });
}

void WardelProtectionCpp::OnPostAlert(std::uint32_t alertId, AlertState state, AlertStatus status, void* context) {
  Relay([&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (callbacks && callbacks->postAlert) callbacks->postAlert(alertId, state, status, callbacks->context);
  });
}

// No handler answers true, while an exception answers false. The two paths keep null apart from
// empty.
bool WardelProtectionCpp::OnTelemetryReport(const char* json, std::uint32_t alertId, const char16_t* path,
                                            const char16_t* secondPath, CallbackDefinition::ReportType type,
                                            void* context) {
  return Relay(false, [&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->telemetryReport) return true;
    const WideArgument first(path);
    const WideArgument second(secondPath);
    return callbacks->telemetryReport(json, alertId, first.get(), second.get(), type, callbacks->context);
  });
}

// Answers true both when there is no handler and when the handler throws.
bool WardelProtectionCpp::OnContextOnly(void* context) {
  return Relay(true, [&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->contextOnly) return true;
    return callbacks->contextOnly(callbacks->context);
  });
}

void WardelProtectionCpp::OnTrustedInstaller(std::uint32_t processId, std::uint32_t parentId, const char16_t* path,
                                             bool ended, void* context) {
  Relay([&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->trustedInstaller) return;
    const WideArgument wide(path);
    callbacks->trustedInstaller(processId, parentId, wide.get(), ended, callbacks->context);
  });
}

// Both paths are converted; details and type pass through unchanged.
void WardelProtectionCpp::OnProcessSensor(std::uint32_t processId, std::uint32_t parentId, const char16_t* path,
                                          const char16_t* parentPath, const char* details,
                                          CallbackDefinition::InfoType type, void* context) {
  Relay([&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->processSensor) return;
    const WideArgument wide(path);
    const WideArgument parent(parentPath);
    callbacks->processSensor(processId, parentId, wide.get(), parent.get(), details, type, callbacks->context);
  });
}

// Without a handler, result is set to 0 when a pointer is given, and the call answers 0.
Result WardelProtectionCpp::OnSevenValues(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                          std::uint64_t e, std::uint64_t f, std::uint64_t g, void* context,
                                          std::uint16_t* result) {
  return Relay(Result{0}, [&]() -> Result {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->sevenValues) {
      if (result) *result = 0;
      return 0;
    }
    return callbacks->sevenValues(a, b, c, d, e, f, g, callbacks->context, result);
  });
}

// Without a handler, the 14-byte result gets a 16-bit 1 at offset 0, a 64-bit 0 at offset 4 and a
// 16-bit 0 at offset 12. Bytes 2 and 3 keep whatever the caller put there.
Result WardelProtectionCpp::OnThreeValues(std::uint64_t a, std::uint64_t b, std::uint64_t c, void* context,
                                          std::uint8_t* result14) {
  return Relay(Result{0}, [&]() -> Result {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->threeValues) {
      if (result14) {
        const std::uint16_t one = 1;
        const std::uint64_t zero64 = 0;
        const std::uint16_t zero16 = 0;
        std::memcpy(result14, &one, 2);
        std::memcpy(result14 + 4, &zero64, 8);
        std::memcpy(result14 + 12, &zero16, 2);
      }
      return 0;
    }
    return callbacks->threeValues(a, b, c, callbacks->context, result14);
  });
}

// No handler, or an exception, answers false.
bool WardelProtectionCpp::OnExclusionQuery(const char16_t* path, std::uint32_t processId, void* context) {
  return Relay(false, [&] {
    const auto callbacks = static_cast<WardelProtectionCpp*>(context)->StoredCallbacks();
    if (!callbacks || !callbacks->exclusionQuery) return false;
    const WideArgument wide(path);
    return callbacks->exclusionQuery(wide.get(), processId, callbacks->context);
  });
}

}  // namespace WardelProtection
