/*
 * Starts and stops the library's process-wide state. Init sets up OpenSSL, the CA bundle, the
 * working directory and log, migrates registry ids, creates the global mutex and a manual-reset
 * stop event, copies the configuration into State() with secrets in protected slots, derives the
 * data-file key, and only then creates the TelemetrySDK core and schedules a submit; a failure at
 * any of the last three checked steps calls UndoStart. Uninit goes the other way: it stops new
 * reports, signals the stop event, detaches the core under the local mutex, waits for submissions,
 * deletes the core and closes the handles.
 */
#include "telemetry_sdk/core/library.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "platform/core/handles.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/identifiers.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/open_ssl_init.h"
#include "telemetry_sdk/core/report_factory.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/transfer.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// How long Uninit gives the server's stop handling, in milliseconds, passed to OnStopEvent.
constexpr std::uint32_t kStopWaitMs = 2000;

// Null C strings from the configuration become empty text.
const char* Text(const char* text) { return text ? text : ""; }

const char* CaStoreName(CaStore store) {
  switch (store) {
    case CaStore::None: return "None";
    case CaStore::Windows: return "Windows";
    case CaStore::Cacert: return "Cacert";
  }
  return "";
}

const char* ServerTypeName(std::int32_t type) {
  switch (type) {
    case 0: return "None";
    case 1: return "Production";
    case 2: return "Acceptance";
    case 3: return "Devel";
    default: return "";
  }
}

// Length of the protected secret up to its first NUL, so a key's size can be logged without its
// text; an empty slot gives 0.
std::size_t SecretLength(const MemoryKeySlot& slot) {
  const PlainBuffer plain = slot.Unprotect();
  return plain.Empty() ? 0 : std::string(plain.Text()).size();
}

void Protect(MemoryKeySlot& slot, const char* text) {
  const std::string value = Text(text);
  slot.Protect(value.data(), value.size());
}

// Nulling the handle lets UndoStart and Uninit run over the same fields without closing a handle
// twice.
void CloseAndClear(HANDLE& handle) {
  if (handle) CloseHandle(handle);
  handle = nullptr;
}

// A start that failed leaves nothing behind that no stop could clean.
void UndoStart() {
  LibraryState& state = State();
  CloseAndClear(state.globalMutex);
  CloseAndClear(state.localMutex);
  ClearDataFileKey();
  state.started = 0;
}

// Logs the Win32 error and returns NotInitialized, the code each failed start reports after the
// already-started check.
ErrorCode StartFailed(DWORD error) {
  LogMessage(L"[e] Telemetry start FAILED");
  LogMessage(L"[e] Error code: %lu", error);
  return ErrorCode::NotInitialized;
}

}  // namespace

// The indicator works on the file "data" in the working directory, so SetWorkingDirectory must
// have run first; the config is built from the indicator.
TelemetrySDK::TelemetrySDK() {
  m_indicator = std::make_unique<TransferIndicator>(Path::AppendFile(State().workingDirectory, std::wstring(L"data")));
  m_config = std::make_shared<TelemetryConfig>(*m_indicator);
  m_server = std::make_unique<TelemetryServer>();
  // A data file of the old kind still lists reports: the scans find them again.
  m_indicator->LoadDataFile([] {});
}

// Members go in reverse order of construction, so the indicator the config was built from outlives
// the config.
TelemetrySDK::~TelemetrySDK() {
  LogMessage(L"[i] [Uninit] Begin uninit of m_server");
  m_server.reset();
  LogMessage(L"[i] [Uninit] Begin uninit of m_config");
  m_config.reset();
  LogMessage(L"[i] [Uninit] Begin uninit of m_indicator");
  m_indicator.reset();
}

// The PEM text is built once per process and the blob points into that static string, so the
// pointer stays valid; the blob is filled only while its text is null, so a later Init keeps it.
const CaBlob& GetCaBundle() {
  static const std::string bundle = CaBundlePem();
  CaBlob& blob = State().caBlob;
  if (!blob.text) blob = CaBlob{bundle.c_str(), bundle.size(), 0};
  return blob;
}

ErrorCode Init(const InitConfig* config) {
  InitializeOpenSsl();
  LibraryState& state = State();
  // A second Init while a core exists fails with AlreadyInitialized and leaves the library state
  // as it was.
  if (state.core) {
    LogMessage(L"[e] Telemetry start FAILED");
    LogMessage(L"[e] Error code: %lu", 0ul);
    return ErrorCode::AlreadyInitialized;
  }
  const InitConfig empty;
  // A null config means default settings.
  if (!config) config = &empty;
  state.libraryModule = Utils::GetCurrentModule();
  GetCaBundle();
  SetWorkingDirectory(config->workingDirectory ? config->workingDirectory : L"");
  // Logs go to the working directory when no logging directory is given, which is why the working
  // directory is set first.
  OpenLibraryLog(config->loggingDirectory ? config->loggingDirectory : state.workingDirectory.c_str(),
                 config->logName);
  MigrateLegacyTelemetryRegistryValues();

  if (const DWORD error = CreateGlobalMutex(); error != 0) {
    UndoStart();
    return StartFailed(error);
  }
  // Manual-reset and initially clear: once Uninit signals it, it stays signaled for every waiter.
  state.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state.stopEvent) {
    if (const DWORD error = GetLastError(); error != 0) {
      UndoStart();
      return StartFailed(error);
    }
  }

  state.caStore = CaStore::Cacert;
  // Without an installId from the caller the registry id is used, which is "" when none could be
  // stored.
  state.installId = config->installId ? config->installId : GetTelemetryUniqueId();
  state.productVersion = Text(config->productVersion);
  state.productType = Text(config->productType);
  state.productCustomerName = Text(config->productCustomerName);
  state.productId = config->productId;
  state.clientType = config->clientType;
  state.serverType = config->serverType;
  // API keys live only in protected memory slots; a null key is stored as empty text.
  Protect(ProtectionCloudKeySlot(), config->protectionCloudApiKey);
  Protect(DataCollectionKeySlot(), config->dataCollectionApiKey);
  {
    // The proxy fields and credentials are written while holding the local mutex, the same mutex
    // Uninit takes to detach the core.
    Utils::MutexHold hold(state.localMutex);
    state.proxyEnabled = config->proxyEnabled != 0;
    state.proxyType = config->proxyType;
    state.proxyServer = Text(config->proxyServer);
    state.proxyPort = config->proxyPort;
    Protect(ProxyUserSlot(), config->proxyUser);
    Protect(ProxyPasswordSlot(), config->proxyPassword);
  }
  state.started = 2;

  // The key is derived before the core exists, so a failure here leaves no core to tear down.
  if (const DWORD error = DeriveDataFileKey(); error != 0) {
    LogMessage(L"Qov: Failed to generate encryption key");
    UndoStart();
    return StartFailed(error);
  }
  // The core is created only after every setting above is stored.
  state.core = new TelemetrySDK();
  state.core.load()->Server().ScheduleSubmit(1);
  // Report creation is enabled only once the core exists; Uninit disables it first.
  RegisterReportFactory(true);

  // Secrets appear only as their byte lengths.
  LogMessage(L"[i] [Init] Configured with apikey_kpc: %zu bytes, apikey_dcs: %zu bytes, ca_store: %S, client_type: %S, "
             L"server_type: %S, proxy: %s, install_id: %zu bytes, product_version: %S, product_type: %S, "
             L"product_id: %d,",
             SecretLength(ProtectionCloudKeySlot()), SecretLength(DataCollectionKeySlot()), CaStoreName(state.caStore),
             ClientTypeName(state.clientType), ServerTypeName(state.serverType),
             state.proxyEnabled ? L"true" : L"false", state.installId.size(), state.productVersion.c_str(),
             state.productType.c_str(), state.productId);
  LogMessage(L"[i] [Init] Working directory: %s", state.workingDirectory.c_str());
  LogMessage(L"[i] [Init] Logging directory: %s", state.loggingDirectory.c_str());
  LogMessage(L"[i] Telemetry start SUCCESS");
  return ErrorCode::Success;
}

ErrorCode Uninit() {
  LibraryState& state = State();
  // With no core there is nothing to stop, and AlreadyInitialized is returned.
  if (!state.core) return ErrorCode::AlreadyInitialized;
  // Reports made from now on answer NotInitialized.
  RegisterReportFactory(false);

  LogMessage(L"[i] [Uninit] Signaling the stop event");
  if (state.stopEvent) {
    if (SetEvent(state.stopEvent))
      LogMessage(L"[i] [Uninit] The stop event was signaled.");
    else
      LogMessage(L"[e] [Uninit] Error signaling the stop event: %lu", GetLastError());
    // Runs only after the signal, so work waiting on the event has been woken, and with
    // kStopWaitMs as the bound on the server's stop handling.
    state.core.load()->Server().OnStopEvent(kStopWaitMs, true);
  } else {
    LogMessage(L"[i] [Uninit] The stop event was already deleted.");
  }

  LogMessage(L"[i] [Uninit] Getting the local mutex");
  TelemetrySDK* core = nullptr;
  {
    Utils::MutexHold hold(state.localMutex);
    LogMessage(L"[i] [Uninit] Uninitializing the SDK");
    // The core pointer is swapped to null under the local mutex, so code reading it while holding
    // that mutex sees either the whole core or none.
    core = state.core.exchange(nullptr);
  }
  // Submissions still running use the core; their transfers were just cut.
  WaitForSubmissions();
  // Destroyed outside the local mutex: its teardown waits for callbacks that take it.
  delete core;

  LogMessage(L"[i] [Uninit] Closing the global mutex");
  // The mutexes close only after the core is deleted, since its teardown waits for callbacks that
  // take the local mutex.
  CloseAndClear(state.globalMutex);
  CloseAndClear(state.localMutex);

  LogMessage(L"[i] [Uninit] Cleaing up");
  state.logFilePath.clear();
  // The data-file key and paths are cleared so a later Init starts from nothing.
  ClearDataFileKey();
  state.workingDirectory.clear();

  LogMessage(L"[i] %s uninitializing", Utils::GetExecutableName().c_str());
  TelemetryLogWriter::Instance().Close();
  state.started = 0;
  return ErrorCode::Success;
}

}  // namespace Velqa::Telemetry
