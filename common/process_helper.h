#pragma once
// Starting, waiting for and ending processes, privileges of the own token, and
// the identity of other processes (image path, command line, ancestors).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/scoped.h"
#include "platform/core/win_types.h"

namespace Velqa {

class IProcessHelper {
 public:
  virtual ~IProcessHelper() = default;
  // True while every adjustment changed the privilege's state.
  virtual bool SetPrivilege(const std::vector<std::wstring>& names, DWORD attributes) = 0;
  // Runs the program at the Windows path with the command line "\"<file name>\" <arguments>".
  virtual DWORD StartProcess(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags) = 0;
  // Waits at most `seconds` for the program's end and returns its exit code.
  virtual DWORD RunProcessAndWait(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags,
                                  const std::uint32_t& seconds) = 0;
  // 0 when the process ended within the time, WAIT_TIMEOUT (258) otherwise.
  virtual DWORD KillProcess(DWORD processId, DWORD milliseconds) = 0;
  virtual std::wstring GetProcessImagePath(DWORD processId) = 0;
  // Never throws: a failed open gives a holder without handle and the last error.
  virtual std::shared_ptr<WinHandle> OpenProcess(DWORD desiredAccess, bool inheritHandle, DWORD processId) = 0;
};

class ProcessHelper : public IProcessHelper {
 public:
  bool SetPrivilege(const std::vector<std::wstring>& names, DWORD attributes) override;
  DWORD StartProcess(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags) override;
  DWORD RunProcessAndWait(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags,
                          const std::uint32_t& seconds) override;
  DWORD KillProcess(DWORD processId, DWORD milliseconds) override;
  std::wstring GetProcessImagePath(DWORD processId) override;
  std::shared_ptr<WinHandle> OpenProcess(DWORD desiredAccess, bool inheritHandle, DWORD processId) override;
};

// A process id with the path of its program, read once when made.
class ProcessInfo {
 public:
  // Throws std::system_error when the path cannot be read.
  explicit ProcessInfo(DWORD processId);
  virtual ~ProcessInfo() = default;

  virtual DWORD GetPid() const { return m_pid; }
  virtual std::wstring GetPath() const { return m_path; }
  virtual std::string GetPathUtf8() const;

 private:
  DWORD m_pid;
  std::wstring m_path;
};

// Walks up to `maxDepth` ancestors of `processId` in one process snapshot, from
// the parent up, until the visitor (image path in UTF-8, that ancestor's id)
// answers true; returns the visitor's last answer.
bool VisitParentProcesses(DWORD processId, int maxDepth, std::function<bool(const std::string&, DWORD)> visitor);

// The command line of another process, double quotes turned into single ones
// and user names anonymised; "<unknown>" when it cannot be read.
std::string GetProcessCommandLine(DWORD processId);

// The program of a command line: the quoted start, else the text before the first blank.
std::wstring ExtractExecutablePath(const std::wstring& commandLine);

}  // namespace Velqa
