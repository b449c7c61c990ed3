#pragma once
// Housekeeping of every start: the data folders the closed modules need, and the
// temporary files the scanning engine leaves behind when it unpacks archives.

#include <memory>
#include <string_view>

#include "service/file_operations_access.h"

namespace Velqa::Tarvex {

// "settings" and "common" of the data directory, each with its hidden
// "ELEVATED" sub-folder; failures throw.
void EnsureDataFolders();

// Deletes the regular files "qirm_ke_*.tmp" directly in the program-data temp
// folder through the registered file operations (else the system's calls).
// Links, junctions and folders of that name are never touched nor followed.
// Logs and swallows every failure.
void RemoveUnpackedArchiveFiles();

// Whether a file name is one of the engine's unpacked archive files (case-sensitive).
bool IsUnpackedArchiveFileName(std::string_view name);

// The system's calls behind the interface: opens the entry itself (never what a
// link points to) and refuses anything but a regular file.
std::shared_ptr<IFileOperationsAccess> MakeDefaultFileOperations();

}  // namespace Velqa::Tarvex
