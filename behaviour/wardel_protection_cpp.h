#pragma once
// The binding of the behaviour-protection module "wardel.dll": loads it from
// the module folder, resolves its 27 exports, creates one module instance from
// the service's parameters, relays the module's callbacks to the parameters'
// handlers and offers one operation per export. It takes no lock: the module
// accepts concurrent calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "behaviour/abi/wardel_abi.h"
#include "platform/core/win_types.h"
#include "service/host_services.h"

namespace WardelProtection {

// What every call answers while the module is not bound.
inline constexpr Result kNotInitialized = 8;

// "WardelError": the module's result codes.
const std::error_category& GetWardelErrorCategory();

// Reads the thread's last error first; nothing for 0. A 6 with a last error is
// that error in the system category, anything else the code in the category
// above, each with `text`.
void ThrowIfWardelError(Result code, const std::string& text);

// The UTF-8 text of a module text; `fallback` for a null pointer.
std::string ToUtf8OrDefault(const char16_t* text, const std::string& fallback = {});
// The wide text of a module text; empty for a null pointer.
std::wstring ToWide(const char16_t* text);

// What the service hands to Create: handlers, folders and the option block.
struct MandatoryParametersCpp {
  // Wide texts as the service sees them; null stays null.
  struct Callbacks {
    void* context = nullptr;
    std::function<ActionOnAlert(std::uint32_t alertId, void* context)> preAlert;
    std::function<void(std::uint32_t alertId, AlertState state, AlertStatus status, void* context)> postAlert;
    std::function<bool(const char* json, std::uint32_t alertId, const wchar_t* path, const wchar_t* secondPath,
                       CallbackDefinition::ReportType type, void* context)>
        telemetryReport;
    std::function<bool(void* context)> contextOnly;
    std::function<void(std::uint32_t processId, std::uint32_t parentId, const wchar_t* path, bool ended,
                       void* context)>
        trustedInstaller;
    std::function<void(std::uint32_t processId, std::uint32_t parentId, const wchar_t* path,
                       const wchar_t* parentPath, const char* details, CallbackDefinition::InfoType type,
                       void* context)>
        processSensor;
    std::function<Result(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, void* context, std::uint16_t* result)>
        sevenValues;
    std::function<Result(std::uint64_t, std::uint64_t, std::uint64_t, void* context, std::uint8_t* result14)>
        threeValues;
    std::function<bool(const wchar_t* path, std::uint32_t processId, void* context)> exclusionQuery;
  };

  Callbacks callbacks;
  std::wstring logsFolder;
  std::wstring quarantineFolder;
  std::wstring tempFolder;
  std::wstring commonFolder;
  // The texts it points to belong to whoever built the parameters.
  OptionBlock options;
};

class WardelProtectionCpp : public Velqa::Tarvex::IWardelProtectionCpp {
 public:
  // `moduleFolder` ends with "\".
  explicit WardelProtectionCpp(std::wstring moduleFolder);
  // Does not unload: callers Destroy first.
  ~WardelProtectionCpp() override;
  WardelProtectionCpp(const WardelProtectionCpp&) = delete;
  WardelProtectionCpp& operator=(const WardelProtectionCpp&) = delete;

  // Calls Uninitialize when the module's Initialize fails.
  virtual Result Initialize();
  virtual Result Uninitialize();
  // 3 without parameters, 6 when the library or an export cannot be loaded.
  virtual Result Create(std::shared_ptr<MandatoryParametersCpp> parameters);
  // Destroys the instance and unloads; the unload's code.
  virtual Result Destroy();
  virtual Result Start();
  virtual Result Stop();
  virtual Result StartPublicCacheServer(void* first, void* second, void* third);
  virtual Result SignalStopEvent();
  virtual Result GetAlertDetails(std::uint32_t alertId, AlertDetails*& details);
  virtual Result FreeAlertDetails(AlertDetails* details);
  virtual Result DeleteAlert(std::uint32_t alertId, std::uint32_t reserved);
  virtual Result RollbackAlert(std::uint32_t alertId);
  virtual Result GetQuarantineItems(std::uint32_t reserved, QuarantineItem*& items, std::uint64_t& count);
  virtual Result FreeQuarantineItems(QuarantineItem* items, std::uint64_t count);
  virtual Result AddToWhiteList(void* first, void* second, void* third);
  virtual Result RemoveFromWhiteList(void* first, void* second, void* third);
  virtual Result IgnoreProcessForMLDynamic(void* first, void* second, void* third);
  DWORD AddSensorInfo(std::uint32_t kind, const char* text) override;
  virtual Result SetStringValue(void* first, void* second, void* third);
  virtual Result SetValue(std::uint32_t valueId, std::uint32_t value);
  virtual Result GetStringValue(void* first, void* second, void* third);
  virtual Result GetValue(void* first, void* second, void* third);
  virtual Result SetProxySettings(void* a, void* b, void* c, std::uint32_t d, std::uint32_t e, std::uint8_t f);
  virtual Result GetProxySettings(void* a, void* b, void* c, void* d, void* e, void* f);
  // 0 when the export is not resolved.
  virtual Result IsProcessTreeSafe(void* first, void* second, void* third);
  virtual Result GetInfo(std::uint32_t infoType, const char* request, char*& reply);
  virtual Result Free(void* pointer);

  // The quarantine service's view: a copy of the module's record.
  DWORD GetAlertDetails(std::uint32_t alertId, Velqa::Tarvex::WardelAlertDetails*& details) override;
  void FreeAlertDetails(Velqa::Tarvex::WardelAlertDetails* details) override;

  bool IsLoaded() const { return m_module != nullptr; }

 private:
  Result LoadModule();
  Result UnloadModule();
  Result CreateInstance(const MandatoryParametersCpp& parameters);
  template <typename Function>
  Function Export(int index) const {
    return reinterpret_cast<Function>(m_exports[index]);
  }
  std::shared_ptr<const MandatoryParametersCpp::Callbacks> StoredCallbacks() const;

  // The module callbacks: the context is the binding.
  static ActionOnAlert OnPreAlert(std::uint32_t alertId, void* context);
  static void OnPostAlert(std::uint32_t alertId, AlertState state, AlertStatus status, void* context);
  static bool OnTelemetryReport(const char* json, std::uint32_t alertId, const char16_t* path,
                                const char16_t* secondPath, CallbackDefinition::ReportType type, void* context);
  static bool OnContextOnly(void* context);
  static void OnTrustedInstaller(std::uint32_t processId, std::uint32_t parentId, const char16_t* path, bool ended,
                                 void* context);
  static void OnProcessSensor(std::uint32_t processId, std::uint32_t parentId, const char16_t* path,
                              const char16_t* parentPath, const char* details, CallbackDefinition::InfoType type,
                              void* context);
  static Result OnSevenValues(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t, std::uint64_t, void* context, std::uint16_t* result);
  static Result OnThreeValues(std::uint64_t, std::uint64_t, std::uint64_t, void* context, std::uint8_t* result14);
  static bool OnExclusionQuery(const char16_t* path, std::uint32_t processId, void* context);

  HMODULE m_module = nullptr;
  std::wstring m_moduleFolder;
  mutable std::mutex m_callbacksLock;
  std::shared_ptr<const MandatoryParametersCpp::Callbacks> m_callbacks;
  Handle m_instance = nullptr;
  void* m_exports[kExportCount] = {};
};

// Frees the module's alert details when it goes out of scope armed.
class ScopedAlertDetails {
 public:
  ScopedAlertDetails(std::shared_ptr<WardelProtectionCpp> binding, AlertDetails* details, bool armed = true)
      : m_binding(std::move(binding)), m_details(details), m_armed(armed) {}
  ~ScopedAlertDetails() {
    if (m_armed && m_binding && m_details) m_binding->FreeAlertDetails(m_details);
  }
  ScopedAlertDetails(const ScopedAlertDetails&) = delete;
  ScopedAlertDetails& operator=(const ScopedAlertDetails&) = delete;
  const AlertDetails* get() const { return m_details; }

 private:
  std::shared_ptr<WardelProtectionCpp> m_binding;
  AlertDetails* m_details;
  bool m_armed;
};

}  // namespace WardelProtection
