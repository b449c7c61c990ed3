// sc.exe of the emulated machine: creates, configures, starts, stops, queries and
// deletes services, and sends them controls. Options follow Windows' sc
// ("binPath= VALUE", "start= demand"). The exit code is the Win32 error, 0 on success.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/core/memory.h"
#include "platform/security/named_security_info.h"
#include "platform/security/security_descriptor.h"
#include "platform/services/service_manager.h"
#include "platform/core/text.h"

namespace {

using Platform::FromUtf8;
using Platform::ToUtf8;

// The access sdshow requests on its own, so reading a service's DACL does not need
// SERVICE_ALL_ACCESS.
constexpr DWORD kReadControl = 0x00020000;

// Captures the last error before anything else runs, prints it with its text in sc's "[SC] X
// FAILED n:" form and returns it, so each failing call site can end with return Failed(...) and
// exit with that Win32 error.
int Failed(const char* what) {
  const DWORD error = GetLastError();
  std::printf("[SC] %s FAILED %u:\n\n%s\n", what, error, Platform::Win32ErrorText(error).c_str());
  return static_cast<int>(error);
}

// Prints the command summary to standard error and yields ERROR_INVALID_PARAMETER (87), the exit
// code for any malformed command line.
int Usage() {
  std::fprintf(stderr,
               "usage: sc.exe COMMAND NAME [OPTIONS]\n"
               "  create NAME binPath= CMD [type= own|kernel|filesys] [start= auto|demand|disabled] [DisplayName= TEXT]\n"
               "  config NAME [binPath= CMD] [start= auto|demand|disabled] [DisplayName= TEXT]\n"
               "  description NAME TEXT\n"
               "  failure NAME reset= SECONDS actions= restart/DELAY/none/0/...\n"
               "  start NAME [ARGUMENT...]     stop NAME     interrogate NAME     shutdown NAME\n"
               "  control NAME CODE            query NAME    queryex NAME         qc NAME\n"
               "  qfailure NAME                qprotection NAME              sdshow NAME\n"
               "  delete NAME\n");
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

// "key= value" pairs after the name.
bool ParseOptions(const std::vector<std::string>& args, size_t from, std::map<std::string, std::string>& options) {
  // Walks the words in pairs starting at `from`. Each key must end in '=' and have a word after
  // it, so a bare word or a trailing key fails the whole parse. A key is stored lower-cased
  // without its '=', e.g. "binPath=" becomes "binpath", while the value keeps its case.
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& key = args[i];
    if (key.empty() || key.back() != '=' || i + 1 >= args.size()) return false;
    std::string lower;
    for (char c : key.substr(0, key.size() - 1)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated key overwrites the earlier one, so "start= auto start= demand" ends with demand.
    options[lower] = args[i + 1];
  }
  return true;
}

// Case-sensitive: "Auto", "boot" or "system" return false and leave `type` untouched, so the
// caller's default survives only when the option is absent.
bool StartType(const std::string& text, DWORD& type) {
  if (text == "auto") type = SERVICE_AUTO_START;
  else if (text == "demand") type = SERVICE_DEMAND_START;
  else if (text == "disabled") type = SERVICE_DISABLED;
  else return false;
  return true;
}

// Only these three service types have a word; any other text is rejected rather than defaulted.
bool ServiceType(const std::string& text, DWORD& type) {
  if (text == "own") type = SERVICE_WIN32_OWN_PROCESS;
  else if (text == "kernel") type = SERVICE_KERNEL_DRIVER;
  else if (text == "filesys") type = SERVICE_FILE_SYSTEM_DRIVER;
  else return false;
  return true;
}

// A state outside the seven known values prints as UNKNOWN instead of failing.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Type and accepted controls are printed in hex, state as a number and a name, and exit codes in
// both decimal and hex. The PID line is optional because ControlService's SERVICE_STATUS has no
// process ID to show.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s, bool withProcess) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x\n", s.dwServiceType);
  std::printf("        STATE              : %u  %s\n", s.dwCurrentState, StateName(s.dwCurrentState));
  std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", s.dwControlsAccepted);
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode, s.dwServiceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
  if (withProcess) std::printf("        PID                : %u\n", s.dwProcessId);
}

// Dispatches on args[0], with args[1] as the service name. create needs only the manager. Every
// other command opens the service with the access its branch uses, makes one SCM request and
// prints the result. Returns 0 or the Win32 error.
int Run(const std::vector<std::string>& args) {
  // Every command names a service, so fewer than two words is a usage error, even for query.
  if (args.size() < 2) return Usage();
  const std::string& command = args[0];
  const std::wstring name = FromUtf8(args[1]);
  std::map<std::string, std::string> options;

  // Only create asks for SC_MANAGER_CREATE_SERVICE. Every other command connects with the connect
  // right alone, so an account that cannot create services can still open one.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr,
                                     command == "create" ? SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT
                                                         : SC_MANAGER_CONNECT);
  if (!manager) return Failed("OpenSCManager");

  if (command == "create") {
    // Defaults used when start= or type= is absent: demand start, own-process service.
    DWORD start = SERVICE_DEMAND_START;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    // binPath= is required. count() is checked before each operator[], so an absent option is
    // never inserted. An unknown start or type word is a usage error, not a silent default.
    if (!ParseOptions(args, 2, options) || !options.count("binpath") ||
        (options.count("start") && !StartType(options["start"], start)) ||
        (options.count("type") && !ServiceType(options["type"], type)))
      return Usage();
    const std::wstring path = FromUtf8(options["binpath"]);
    // Without DisplayName= the display name is the service name as typed, e.g. "sc create Foo
    // binPath= x" shows "Foo".
    const std::wstring display = FromUtf8(options.count("displayname") ? options["displayname"] : args[1]);
    SC_HANDLE service = CreateServiceW(manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       type, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    // No service was created, so there is no service handle to close.
    if (!service) return Failed("CreateService");
    std::printf("[SC] CreateService SUCCESS\n");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
  }

  // Queries ask only for what they read, so an account that may look can look.
  const DWORD access = command == "query" || command == "queryex"                          ? SERVICE_QUERY_STATUS
                       : command == "qc" || command == "qfailure" || command == "qprotection" ? SERVICE_QUERY_CONFIG
                       : command == "sdshow"                                                  ? kReadControl
                                                                                              : SERVICE_ALL_ACCESS;
  // An unknown command still opens the service with full access before it reaches Usage, so a
  // missing service reports OpenService's error rather than the usage text.
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), access);
  if (!service) return Failed("OpenService");
  // Stays 0 for every recognized command that reaches the end; only the unknown-command branch
  // changes it.
  int result = 0;
  if (command == "config") {
    // SERVICE_NO_CHANGE keeps the current start type unless start= is given. The other
    // SERVICE_NO_CHANGE and null arguments below keep their settings as they are.
    DWORD start = SERVICE_NO_CHANGE;
    if (!ParseOptions(args, 2, options) || (options.count("start") && !StartType(options["start"], start)))
      return Usage();
    // Looked up before reading: reading a missing option would add it empty.
    const bool hasPath = options.count("binpath") != 0, hasDisplay = options.count("displayname") != 0;
    const std::wstring path = FromUtf8(options["binpath"]);
    const std::wstring display = FromUtf8(options["displayname"]);
    // A null path or display name leaves that setting unchanged, so only the options given are
    // changed.
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, hasPath ? path.c_str() : nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, hasDisplay ? display.c_str() : nullptr))
      return Failed("ChangeServiceConfig");
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
  } else if (command == "description") {
    // Exactly one text argument: a description of several words must arrive as one quoted
    // argument.
    if (args.size() != 3) return Usage();
    std::wstring text = FromUtf8(args[2]);
    // The struct points into `text`, which stays alive until the end of this branch, past the
    // call.
    SERVICE_DESCRIPTIONW description{text.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) return Failed("ChangeServiceConfig2");
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
  } else if (command == "failure") {
    if (!ParseOptions(args, 2, options) || !options.count("reset") || !options.count("actions")) return Usage();
    std::vector<SC_ACTION> actions;
    std::vector<std::string> parts;
    std::string part;
    // Splits on '/', with a sentinel '/' appended so the last part is also pushed.
    // "restart/60000/none/0" gives four parts. Empty parts are kept: "restart//" gives "restart",
    // "", "" and is then rejected as odd.
    for (char c : options["actions"] + "/") {
      if (c == '/') parts.push_back(part), part.clear();
      else part += c;
    }
    // Parts must come in type/delay pairs.
    if (parts.size() % 2) return Usage();
    for (size_t i = 0; i < parts.size(); i += 2) {
      const std::string& type = parts[i];
      // Any word other than restart, reboot or run, a misspelling included, becomes SC_ACTION_NONE
      // rather than an error.
      const SC_ACTION_TYPE kind = type == "restart" ? SC_ACTION_RESTART
                                  : type == "reboot" ? SC_ACTION_REBOOT
                                  : type == "run"    ? SC_ACTION_RUN_COMMAND
                                                     : SC_ACTION_NONE;
      // The delay is read in decimal milliseconds; text that is not a number gives 0 through
      // strtoul.
      actions.push_back({kind, static_cast<DWORD>(std::strtoul(parts[i + 1].c_str(), nullptr, 10))});
    }
    // reset= is read the same way, in seconds. The reboot message and the command are passed as
    // null.
    SERVICE_FAILURE_ACTIONSW failure{static_cast<DWORD>(std::strtoul(options["reset"].c_str(), nullptr, 10)), nullptr,
                                     nullptr, static_cast<DWORD>(actions.size()), actions.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return Failed("ChangeServiceConfig2");
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
  } else if (command == "start") {
    // Words after the name go to the service as its start arguments. With none, a null array and a
    // count of 0 are passed.
    std::vector<std::wstring> startArgs;
    for (size_t i = 2; i < args.size(); ++i) startArgs.push_back(FromUtf8(args[i]));
    // `pointers` borrows from `startArgs`, which must not grow or be reallocated until
    // StartServiceW returns.
    std::vector<LPCWSTR> pointers;
    for (const auto& arg : startArgs) pointers.push_back(arg.c_str());
    if (!StartServiceW(service, static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data()))
      return Failed("StartService");
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed);
    // The status comes from a query made right after the start. SERVICE_STATUS_PROCESS carries the
    // PID, so it is shown.
    PrintStatus(args[1], status, true);
  } else if (command == "stop" || command == "interrogate" || command == "shutdown" || command == "control") {
    // stop, interrogate and shutdown map to fixed controls. For control the value starts at 0 and
    // is taken from the third word.
    DWORD control = command == "stop"          ? SERVICE_CONTROL_STOP
                    : command == "interrogate" ? SERVICE_CONTROL_INTERROGATE
                    : command == "shutdown"    ? SERVICE_CONTROL_SHUTDOWN
                                               : 0;
    if (command == "control") {
      if (args.size() != 3) return Usage();
      // Base 0 accepts decimal, 0x hex or octal with a leading 0, so "128" and "0x80" are the same
      // code. Text that is not a number gives control 0.
      control = static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 0));
    }
    SERVICE_STATUS status{};
    if (!ControlService(service, control, &status)) return Failed("ControlService");
    // ControlService fills the shorter SERVICE_STATUS. It is widened field by field, with process
    // ID and flags set to 0, and the PID line is left out.
    PrintStatus(args[1], {status.dwServiceType, status.dwCurrentState, status.dwControlsAccepted,
                          status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwCheckPoint,
                          status.dwWaitHint, 0, 0},
                false);
  } else if (command == "query" || command == "queryex") {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                              &needed))
      return Failed("QueryServiceStatusEx");
    // query and queryex read the same data; only queryex shows the PID.
    PrintStatus(args[1], status, command == "queryex");
  } else if (command == "qc") {
    DWORD needed = 0;
    // The first call passes no buffer and only learns the required size in `needed`; the second
    // fills a buffer of that size. qfailure and sdshow use the same two steps.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    // The config's string pointers point into `buffer`, so the buffer must outlive the printing
    // below.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) return Failed("QueryServiceConfig");
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    std::printf("        TYPE               : %x\n", config->dwServiceType);
    std::printf("        START_TYPE         : %u\n", config->dwStartType);
    std::printf("        ERROR_CONTROL      : %u\n", config->dwErrorControl);
    std::printf("        BINARY_PATH_NAME   : %s\n", ToUtf8(config->lpBinaryPathName).c_str());
    std::printf("        DISPLAY_NAME       : %s\n", ToUtf8(config->lpDisplayName).c_str());
    std::printf("        SERVICE_START_NAME : %s\n", ToUtf8(config->lpServiceStartName).c_str());
  } else if (command == "qfailure") {
    DWORD needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed))
      return Failed("QueryServiceConfig2");
    // lpsaActions also points into `buffer`, which is still alive for the loop.
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    std::printf("        RESET_PERIOD (in seconds)    : %u\n", failure->dwResetPeriod);
    for (DWORD i = 0; i < failure->cActions; ++i)
      std::printf("        FAILURE_ACTIONS              : %u -- Delay = %u milliseconds.\n",
                  static_cast<unsigned>(failure->lpsaActions[i].Type), failure->lpsaActions[i].Delay);
  } else if (command == "qprotection") {
    SERVICE_LAUNCH_PROTECTED_INFO info{};
    DWORD needed = 0;
    // Launch-protected info is a fixed-size struct, so a single call is enough.
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info), sizeof(info),
                              &needed))
      return Failed("QueryServiceConfig2");
    // Indexed by protection level 0 to 3; a larger value prints UNKNOWN instead of reading past
    // the table.
    static const char* const kLevels[] = {"NONE", "WINDOWS", "WINDOWS_LIGHT", "ANTIMALWARE_LIGHT"};
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE %s PROTECTION LEVEL: %s.\n", args[1].c_str(),
                info.dwLaunchProtected < 4 ? kLevels[info.dwLaunchProtected] : "UNKNOWN");
  } else if (command == "sdshow") {
    DWORD needed = 0;
    // Only the DACL is asked for, which matches the read-control access the service was opened
    // with.
    QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed))
      return Failed("QueryServiceObjectSecurity");
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
      return Failed("ConvertSecurityDescriptorToStringSecurityDescriptor");
    std::printf("\n%s\n", ToUtf8(text).c_str());
    // The SDDL string is allocated by the conversion call and released with LocalFree.
    LocalFree(text);
  } else if (command == "delete") {
    if (!DeleteService(service)) return Failed("DeleteService");
    std::printf("[SC] DeleteService SUCCESS\n");
  } else {
    result = Usage();
  }
  // Reached only when no branch returned early. The service handle is closed before the manager.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, so args[0] is the command word and args[1] the service name.
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
