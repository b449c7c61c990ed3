#pragma once
// Helpers for tests that install and run services on a test machine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/service_manager.h"
#include "platform/core/system_root.h"

namespace Platform::Testing {

struct ScDeleter {
  void operator()(SC_HANDLE handle) const {
    if (handle) CloseServiceHandle(handle);
  }
};
using ScPtr = std::unique_ptr<SC_HANDLE__, ScDeleter>;

// A program built beside the running test executable.
inline std::filesystem::path TestProgram(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// The quoted Windows form of a host program, for command lines.
inline std::wstring QuotedProgram(const std::filesystem::path& program) {
  return L"\"" + ToWindowsPath(program) + L"\"";
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline ScPtr CreateTestService(SC_HANDLE manager, const std::wstring& name, const std::wstring& commandLine,
                               const wchar_t* displayName = nullptr) {
  return ScPtr(CreateServiceW(manager, name.c_str(), displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr));
}

// All-zero when the query fails.
inline SERVICE_STATUS_PROCESS QueryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                            &needed))
    status = {};
  return status;
}

// Polls until `done` holds for the status, for at most `bound` (a loaded
// machine can take tens of seconds to start or end a service); returns the
// last status.
inline SERVICE_STATUS_PROCESS WaitForStatus(SC_HANDLE service,
                                            const std::function<bool(const SERVICE_STATUS_PROCESS&)>& done,
                                            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  SERVICE_STATUS_PROCESS status = QueryStatus(service);
  while (!done(status) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = QueryStatus(service);
  }
  return status;
}

inline SERVICE_STATUS_PROCESS WaitForState(SC_HANDLE service, DWORD state,
                                           std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return WaitForStatus(
      service, [state](const SERVICE_STATUS_PROCESS& s) { return s.dwCurrentState == state; }, bound);
}

inline bool IsGone(const SERVICE_STATUS_PROCESS& status) {
  return status.dwProcessId == 0 && status.dwCurrentState == SERVICE_STOPPED;
}

// Until the service is stopped and its process has ended. A crashing process
// may first write a dump of its whole memory, which can take a loaded machine
// longer than the default bound.
inline SERVICE_STATUS_PROCESS WaitUntilGone(SC_HANDLE service,
                                            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return WaitForStatus(service, IsGone, bound);
}

inline BOOL StartWith(SC_HANDLE service, const std::vector<std::wstring>& args = {}) {
  std::vector<LPCWSTR> pointers;
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  return StartServiceW(service, static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data());
}

inline BOOL SendControl(SC_HANDLE service, DWORD control) {
  SERVICE_STATUS status{};
  return ControlService(service, control, &status);
}

}  // namespace Platform::Testing
