#pragma once
// File operations the health monitor shares: the walk below a folder by
// wildcard and patterns, file ages, marker texts in alternate data streams,
// waiting for a file another process holds, and the Windows folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Health {

// 100-ns units; times count them from 1970-01-01 UTC.
using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

struct EnumerateOptions {
  bool recursive = false;
  bool includeDirectories = false;
  bool includeFiles = false;
  bool includeSymlinks = false;
  bool includeMultiLinked = false;
  // Regular expressions searched in the entry's full Windows path; empty: none.
  std::wstring excludePattern;
  std::wstring includePattern;
  // The walk stops after this many reported entries; 0: no limit.
  std::uint64_t maxFiles = 0;
};

struct File {
  std::wstring path;  // Windows form
  std::filesystem::file_status status;  // following links
};

// The entry's path is the host path; the callback answers false to end the walk.
using FileCallback = std::function<bool(const std::filesystem::directory_entry&)>;

// `path` is a folder, or a folder and a wildcard name ("C:\Windows\Minidump\*.dmp").
// A missing folder gives nothing; a folder that cannot be walked throws
// std::filesystem::filesystem_error. Directory links are never entered.
void ForEachFile(const std::wstring& path, const FileCallback& callback, const EnumerateOptions& options);
std::vector<File> EnumerateFiles(const std::wstring& path, const EnumerateOptions& options);

// Throw std::system_error with the last error when the attributes cannot be read.
Duration GetFileAge(const std::wstring& path);
Duration GetLastWriteTime(const std::wstring& path);
std::string FormatAge(Duration age);

bool HasFileStream(const std::wstring& path, const std::wstring& name);
// Replaces the stream's text; false when the file is missing or the write failed.
bool WriteFileStream(const std::wstring& path, const std::wstring& name, const std::string& text);

// 0 once the file opens with `access` and `share`, else the last Windows error;
// errors in `retry` are tried again every `interval` until `timeout` has passed.
DWORD WaitForFileAccess(const std::wstring& path, const std::vector<DWORD>& retry, Duration timeout,
                        Duration interval, const std::function<bool(DWORD)>& callback, DWORD access, DWORD share);

std::wstring GetWindowsDirectory();

}  // namespace Velqa::Health
