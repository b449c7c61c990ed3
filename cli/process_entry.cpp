/*
 * Runs one command-line invocation. RunMain turns the narrow arguments into wide ones and records
 * the full exit code. RunProcessEntry prepares the process with the exception filter, locale,
 * trace provider, log target, OpenSSL, curl and the update/uninstall sync object, then dispatches
 * on the first argument to a Run* helper or a TvxCmdCommands call. The log target is installed
 * before `makeWiring` runs, and one scope guard undoes the process preparation on every return
 * path. The service name comes from the second argument only for "start"; every other command uses
 * "TarvexService".
 */
#include "cli/process_entry.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/check_command.h"
#include "cli/install_options.h"
#include "cli/client_commands.h"
#include "cli/process_log_target.h"
#include "cli/tvx_cmd_commands.h"
#include "cli/unhandled_exception.h"
#include "cli/uninstall_sdk_command.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/last_error_exception.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "common/trace_provider.h"
#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "platform/files/module.h"
#include "platform/processes/exit_code.h"
#include "service/service_installer.h"
#include "service/tarvex_service.h"
#include "service/tvx_service_utilities.h"
#include "service/update_uninstall_sync.h"
#include "telemetry_sdk/core/open_ssl_init.h"

namespace Velqa::Tarvex {
namespace {

// Shared by every helper here; its lines go to whatever target InstallProcessLogTarget set for
// this process.
const Logging::Logger g_log("Tarvex");

// Exit code used when a failure carries no code of its own, such as a plain std::exception or a
// system_error whose code is 0.
constexpr DWORD kUnknownException = 40009;
// Five minutes before Platform::ScaledMilliseconds is applied; when the wait runs out, the command
// returns ERROR_TIMEOUT.
constexpr DWORD kWaitUntilStoppedMs = 300000;

// Initializes libcurl at most once per process. If the init or the atexit registration throws,
// call_once leaves the flag unset, so a later call tries again. When atexit cannot take the
// cleanup, curl is cleaned up at once, so no global curl state is left without its cleanup.
void InitializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) throw std::runtime_error("curl_global_init failed with error " + std::to_string(result));
    if (std::atexit(curl_global_cleanup) != 0) {
      curl_global_cleanup();
      throw std::runtime_error("Failed to register curl_global_cleanup via atexit");
    }
  });
}

// std::endl flushes every line, so the text is visible before a following blocking step such as
// WaitForReturn.
void PrintLine(const std::string& text) { std::cout << text << std::endl; }

// The command runs between its heading and "Result: " with the signed result.
int PrintResultLine(const char* heading, int (*command)()) {
  PrintLine(heading);
  const int result = command();
  // A failing command shows its raw signed code; for example, -1 prints "Result: -1".
  PrintLine("Result: " + std::to_string(result));
  return result;
}

// The same with "Success" for 0, else "Error".
int PrintSuccessLine(const char* heading, int (*command)()) {
  PrintLine(heading);
  const int result = command();
  PrintLine(std::string("Result: ") + (result == 0 ? "Success" : "Error"));
  return result;
}

// Reads and drops standard input up to the next line break; the end of input counts as one.
void WaitForReturn() {
  std::string line;
  std::getline(std::cin, line);
}

// Runs `body` when the scope ends.
template <typename Body>
struct AtScopeEnd {
  // Called from the destructor, so it runs on normal returns and during exception unwinding alike;
  // a throw from it ends the program, since the destructor is noexcept.
  Body body;
  ~AtScopeEnd() { body(); }
};
// Deduction guide that lets `AtScopeEnd guard{[&] {...}}` take a lambda without spelling out its
// type.
template <typename Body>
AtScopeEnd(Body) -> AtScopeEnd<Body>;

// Starts the service under `serviceName`, or the update recovery service when the wiring has both
// recovery hooks and the check says recovery is needed. If the running-service query fails, the
// function returns before anything starts: a system_error gives its own code, and any other
// exception gives kUnknownException.
int RunStart(const std::wstring& serviceName, const HostWiring& wiring) {
  TvxServiceUtilities utilities;
  Logging::LogDebug(g_log, "Service utilities created");
  // Read only for the debug line below; it does not change which path is taken.
  const bool updateInProgress = GetAppSettingsStorage().Get("Update.InProgress", false);
  bool anyRunning = false;
  try {
    anyRunning = utilities.IsAnyServiceRunning();
  } catch (const std::system_error& e) {
    Logging::LogError(g_log, e.what());
    return e.code().value();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, e.what());
    return static_cast<int>(kUnknownException);
  }
  Logging::LogDebug(g_log, "Is update in progress: {}", updateInProgress ? "true" : "false");
  Logging::LogDebug(g_log, "Is any tvx service running: {}", anyRunning ? "true" : "false");
  // Both std::function members are tested before the call, so a wiring without recovery support
  // goes straight to the normal service.
  if (wiring.isUpdateRecoveryNeeded && wiring.makeUpdateRecoveryService && wiring.isUpdateRecoveryNeeded()) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Starting update recovery service. Version [{}].",
                 GetOwnVersion("0.0.0.0"));
    Logging::LogDebug(g_log, "Module versions: [{}]", GetModuleFileVersion(GetModuleHandleW(nullptr)));
    Logging::LogDebug(g_log, "{} version [{}]", "tvx_info.json", ReadVersionFromInfoFile("0.0.0.0"));
    // Returns 0 whatever Run does; this path neither creates a TarvexService nor uninitializes
    // telemetry.
    wiring.makeUpdateRecoveryService(serviceName)->Run();
    return 0;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "No recovery service required. Starting service ...");
  // Declared after the recovery return, so only the normal path uninitializes telemetry. That
  // happens at function end, after the service object inside the try block is already destroyed.
  AtScopeEnd uninitializeTelemetry{[&] {
    if (wiring.uninitializeTelemetry) wiring.uninitializeTelemetry();
  }};
  try {
    // Run returns once service main has returned, so the object outlives every use of it.
    auto service = std::make_unique<TarvexService>(serviceName, wiring);
    Logging::LogDebug(g_log, "TVX service instantiated. Run it ...");
    service->Run();
    // Captured straight after Run, before GetState or any logging can change the thread's last
    // error.
    const DWORD error = GetLastError();
    // A service that ran has reported stopped; anything else never reached the service manager.
    if (service->GetState() != SERVICE_STOPPED) return static_cast<int>(error ? error : kUnknownException);
  } catch (const std::system_error& e) {
    Logging::LogError(g_log, "Failed to start the service: {}. Error code: {}", e.what(), e.code().value());
    // A system_error with code 0 would read as success, so it is mapped to kUnknownException.
    return e.code().value() ? e.code().value() : static_cast<int>(kUnknownException);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Failed to start the service: {}", e.what());
    return static_cast<int>(kUnknownException);
  }
  // Reached only when the service reported SERVICE_STOPPED.
  return 0;
}

// Prints the same output as PrintSuccessLine, with an Information log line before the restart.
int RunRestart() {
  Logging::Log(g_log, Logging::LogSeverity::Information, "Restarting service ...");
  const int result = TvxCmdCommands::RestartService();
  PrintLine(std::string("Result: ") + (result == 0 ? "Success" : "Error"));
  return result;
}

int RunInstall(int argc, wchar_t** argv, const HostWiring& wiring) {
  // Options are parsed from the whole argument list, with argv[0] and the command word included.
  ParseInstallOptions(argc, argv);
  return TvxCmdCommands::InstallService(wiring);
}

int RunWaitUntilStopped() {
  try {
    ServiceInstaller installer(std::make_shared<WindowsServiceManager>());
    // true means the services stopped within the limit and gives 0; false gives ERROR_TIMEOUT.
    return installer.WaitUntilStopped(Platform::ScaledMilliseconds(kWaitUntilStoppedMs)) ? 0
                                                                                         : static_cast<int>(ERROR_TIMEOUT);
  } catch (const std::exception& e) {
    // A status that cannot be read (no right to the entries, for one) is a failure, not a crash.
    const DWORD lastError = GetLastError();
    // The last error was saved before this log call, which may overwrite it. The exit code is
    // taken from the exception type first: a system_error's code, then a last_error_exception's
    // error, then the saved value, and -1 when that was 0.
    Logging::LogError(g_log, "Waiting for the services to stop failed. {}", e.what());
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().value();
    if (const auto* withError = dynamic_cast<const last_error_exception*>(&e)) return static_cast<int>(withError->error());
    return lastError != 0 ? static_cast<int>(lastError) : -1;
  }
}

// Runs the service in the foreground: it starts as service main would, waits for RETURN, then
// stops. It returns 0 even when the start failed.
int RunConsole(const HostWiring& wiring) {
  // Declared before initialization, so telemetry is uninitialized even when initializeTelemetry or
  // the service throws. It runs after ResetProcessLogCallbacks.
  AtScopeEnd uninitializeTelemetry{[&] {
    if (wiring.uninitializeTelemetry) wiring.uninitializeTelemetry();
  }};
  if (wiring.initializeTelemetry) wiring.initializeTelemetry(L"console");
  {
    const std::wstring name = L"TarvexService";
    TarvexService service(name, wiring);
    service.SetConsoleMode(true);
    // As service main would: one argument, the service name.
    std::wstring argument = name;
    LPWSTR argv[] = {argument.data()};
    service.OnStart(1, argv);
    // Any state other than SERVICE_RUNNING after OnStart counts as failure, and no OnStop is sent
    // in that case.
    if (service.GetState() == SERVICE_RUNNING) {
      PrintLine("Service started");
      PrintLine("");
      PrintLine("Press RETURN to stop the service");
      WaitForReturn();
      service.OnStop(0);
      PrintLine("Service '" + WideToUtf8(name) + "' stopped");
    } else {
      PrintLine("ERROR: The service could not be started");
      PrintLine("Please check the log file for details!");
      PrintLine("");
      PrintLine("Press RETURN to exit");
      WaitForReturn();
    }
  }
  ResetProcessLogCallbacks();
  return 0;
}

}  // namespace

int RunProcessEntry(int argc, wchar_t** argv, const std::function<HostWiring()>& makeWiring) {
  // The guard below restores the previous filter only when there was one; a null previous filter
  // leaves the new one in place.
  const LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = InstallUnhandledExceptionFilter();
  std::setlocale(LC_ALL, "C.UTF-8");
  RegisterTraceProvider();
  // Undoes the setup at every return of this function, including the early uninstallSdk return.
  // OPENSSL_thread_stop frees this thread's OpenSSL state.
  AtScopeEnd undo{[&] {
    OPENSSL_thread_stop();
    UnregisterTraceProvider();
    if (previousFilter) SetUnhandledExceptionFilter(previousFilter);
  }};

  // No argument gives an empty command, which matches none of the words below.
  const std::wstring command = argc > 1 ? argv[1] : L"";
  // For example, `start MySvc` names both the service and the log file MySvc.log, while `install
  // MySvc` still uses TarvexService.
  const std::wstring serviceName = argc > 2 && command == L"start" ? argv[2] : L"TarvexService";
  InstallProcessLogTarget(command, serviceName);

  // A failure is only logged as a warning, and the command still runs.
  try {
    Telemetry::InitializeOpenSsl();
    Logging::LogDebug(g_log, "Tarvex cryptography initialization finish successfully");
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Tarvex cryptography initialization failed with error: {}", e.what());
  }
  try {
    Telemetry::InitializeOpenSsl();
    InitializeCurl();
    Logging::LogDebug(g_log, "Tarvex curl initialization finish successfully");
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Tarvex curl initialization failed with error: {}", e.what());
  }
  // Registered for every command; only the uninstallSdk path clears the registry before returning.
  DiObjects::Register(std::make_shared<UpdateUninstallSync>());

  const HostWiring wiring = makeWiring();
  if (command == L"uninstallSdk") {
    // The parameter is optional; when it is missing, an empty string is passed.
    const std::string parameter = argc > 2 ? WideToUtf8(argv[2]) : std::string();
    const int result = TvxCmdCommands::UninstallSdk(parameter, ProductUninstallSdkServices(wiring));
    DiObjects::Clear();
    return result;
  }
  // Command words match exactly and case-sensitively, so "Start" falls through to the do-nothing
  // path.
  if (command == L"makeDump") return PrintResultLine("Making dump:", TvxCmdCommands::MakeDump);
  if (command == L"makeFullDump") return PrintResultLine("Making full dump:", TvxCmdCommands::MakeFullDump);
  if (command == L"updateSdk") return PrintSuccessLine("Updating SDKs ...", TvxCmdCommands::UpdateSdk);
  if (command == L"restart") return RunRestart();
  if (command == L"start") return RunStart(serviceName, wiring);
  if (command == L"install") return RunInstall(argc, argv, wiring);
  if (command == L"waitUntilStopped") return RunWaitUntilStopped();
  if (command == L"uninstall") return TvxCmdCommands::UninstallService(wiring);
  if (command == L"console") return RunConsole(wiring);
  if (command == L"check") return TvxCmdCommands::Check();
  // Any other word, or none, does nothing.
  ResetProcessLogCallbacks();
  return 0;
}

// Each argument is converted from UTF-8. `args` owns the texts, so the pointers handed to `entry`
// stay valid only for that call. The array ends in a null pointer, like a C argv, and argc does
// not count it.
int RunMain(int argc, char** argv, const std::function<int(int, wchar_t**)>& entry) {
  std::vector<std::wstring> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(Platform::FromUtf8(argv[i]));
  std::vector<wchar_t*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const int code = entry(argc, pointers.data());
  // The code is cast to DWORD, so -1 is recorded as 0xFFFFFFFF.
  Platform::RecordExitCode(static_cast<DWORD>(code));
  return code;
}

}  // namespace Velqa::Tarvex
