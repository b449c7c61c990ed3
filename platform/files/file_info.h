#pragma once
// What Windows knows of a file that a POSIX file system does not keep: the
// attribute bits (read-only, hidden, system, ...) and a settable creation time.
// They live in an extended attribute of the file, or, where the file system
// has none, in a side record under the system root keyed by device and inode.

#include <sys/types.h>

#include <filesystem>

#include "platform/core/win_types.h"

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

namespace Platform {

// The Windows view of one file; times are FILETIME ticks.
struct FileInfo {
  DWORD attributes = 0;
  ULONGLONG creationTime = 0;
  ULONGLONG lastAccessTime = 0;
  ULONGLONG lastWriteTime = 0;
  ULONGLONG size = 0;
  DWORD volumeSerial = 0;
  ULONGLONG fileIndex = 0;
  DWORD links = 0;
};

// Each returns false with errno set. A file never given attributes reads as
// FILE_ATTRIBUTE_ARCHIVE (a folder as FILE_ATTRIBUTE_DIRECTORY), as a file
// freshly written on Windows does.
bool QueryFileInfo(const std::filesystem::path& host, FileInfo& info);
bool QueryFileInfo(int fd, FileInfo& info);
// The entry `name` of the open folder `folderFd`, whose path is `folder`.
bool QueryFileInfo(int folderFd, const std::filesystem::path& folder, const char* name, FileInfo& info);

// Keeps the settable bits of `attributes` (FILE_ATTRIBUTE_NORMAL alone clears them).
bool StoreFileAttributes(const std::filesystem::path& host, DWORD attributes);
bool StoreFileAttributes(int fd, DWORD attributes);
bool StoreCreationTime(int fd, ULONGLONG ticks);
// Gives the target the source's attribute bits.
bool CopyFileAttributes(int fromFd, int toFd);
// Drops the side record of a file that is gone (a no-op with extended attributes).
void ForgetFileMetadata(dev_t device, ino_t inode);

// Bits that SetFileAttributesW and CreateFileW may set.
inline constexpr DWORD kSettableFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Opens the file as a loaded module holds its image: others may read it and
// rename it away, but not write it, delete it or move another file over it.
// The descriptor holds that until it is closed; -1 with errno on failure.
int HoldModuleImage(const std::filesystem::path& host);

}  // namespace Platform
