#pragma once
// Files and folders of the emulated machine. Every function takes Windows path
// texts, maps them with Platform::ToHostPath and sets the Windows error numbers.
// Sharing (FILE_SHARE_*) holds across processes: each open takes shared OFD
// locks far past any data, one byte per access it holds and per sharing it refuses.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/files/file_info.h"
#include "platform/core/handles.h"

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
inline constexpr DWORD FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_WRITE =
    READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_EXECUTE = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

// Quality of service a pipe client asks for in CreateFileW's flags.
inline constexpr DWORD SECURITY_ANONYMOUS = 0x00000000;
inline constexpr DWORD SECURITY_IDENTIFICATION = 0x00010000;
inline constexpr DWORD SECURITY_IMPERSONATION = 0x00020000;
inline constexpr DWORD SECURITY_DELEGATION = 0x00030000;
inline constexpr DWORD SECURITY_CONTEXT_TRACKING = 0x00040000;
inline constexpr DWORD SECURITY_EFFECTIVE_ONLY = 0x00080000;
inline constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// Handles are never inherited; the security attributes' descriptor is not applied.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);
BOOL DeleteFileW(LPCWSTR fileName);
// A descriptor whose access list grants Everyone, Authenticated Users and Users
// nothing makes the folder its owner's alone (0700); otherwise the usual mode.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR pathName);
// MOVEFILE_DELAY_UNTIL_REBOOT is not supported (the emulated machine never restarts).
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

// Length without the terminator, or the size needed with it when the buffer is short.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// The local system (root) gets "C:\Windows\SystemTemp\", which the call does not
// create; every other account what GetTempPathW gives.
DWORD GetTempPath2W(DWORD bufferLength, LPWSTR buffer);

namespace Platform {

// An open file or folder (folders open with FILE_FLAG_BACKUP_SEMANTICS).
class FileObject : public HandleObject {
 public:
  // `path` is the name it was opened by; with `deleteOnClose` the name goes at close.
  FileObject(int fd, DWORD access, bool folder, std::filesystem::path path, bool deleteOnClose);
  DWORD FileType() const override { return FILE_TYPE_DISK; }
  BOOL Read(void* buffer, DWORD size, DWORD* read) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* written) override;
  BOOL Flush() override;
  void OnClose() override;
  // Files only; needs delete access. The name goes when this handle closes,
  // and only while it still names this file.
  BOOL SetDeleteDisposition(bool deleteFile) override;

  bool IsFolder() const { return m_folder; }
  bool CanRead() const;
  bool CanWrite() const;
  bool CanWriteAttributes() const;

 private:
  DWORD m_access;
  bool m_folder;
  std::filesystem::path m_path;
  std::atomic<bool> m_deleteOnClose;
};

// Fills the fields that WIN32_FILE_ATTRIBUTE_DATA and WIN32_FIND_DATAW share.
template <typename Data>
void FillStandardInformation(const FileInfo& info, Data& data) {
  data.dwFileAttributes = info.attributes;
  data.ftCreationTime = FileTimeFromTicks(info.creationTime);
  data.ftLastAccessTime = FileTimeFromTicks(info.lastAccessTime);
  data.ftLastWriteTime = FileTimeFromTicks(info.lastWriteTime);
  data.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(info.size);
}

// Named pipes hook in here: CreateFileW hands every name Platform::ParsePipeName
// accepts to OpenPipeClient (the full name as given), and DeleteFileW to
// DeletePipeName. The named-pipe facility defines both.
HANDLE OpenPipeClient(const std::wstring& name, DWORD access);
BOOL DeletePipeName(const std::wstring& name);
// "file:name" (optionally ":$DATA" after it) names an alternate data stream of
// the file, kept in its extended attribute "user.tarvex.stream.<name>"; the
// stream facility opens it and reads the file's attributes for it.
bool IsFileStreamName(std::wstring_view name);
HANDLE OpenFileStream(const std::wstring& name, DWORD access, DWORD disposition);
// Fills the file's attributes and host path when the stream exists.
bool QueryFileStream(const std::wstring& name, FileInfo& info, std::filesystem::path& host);
// "\\.\E:" names the device of a drive's volume; the devices facility opens it.
bool IsVolumeDeviceName(std::wstring_view name);
HANDLE OpenVolumeDevice(const std::wstring& name);

}  // namespace Platform
