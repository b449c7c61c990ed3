#pragma once
// Files of the engine folders, reached through the platform layer with Windows
// path texts. None of these throws for a missing or unreadable file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Standin {

std::wstring Join(const std::wstring& folder, const std::wstring& name);
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::wstring& path);
// Replaces the file's content; false when it cannot be written.
bool WriteWholeFile(const std::wstring& path, const std::string& content);
// One write with the append right only, so lines of concurrent writers never mix.
bool AppendToFile(const std::wstring& path, const std::string& text);
bool FileExists(const std::wstring& path);
bool FolderExists(const std::wstring& path);
// Creates the folder and its missing parents.
bool CreateFolders(const std::wstring& path);
bool CopyOver(const std::wstring& from, const std::wstring& to);
bool MoveOver(const std::wstring& from, const std::wstring& to);
// Removes the folder with everything in it; true when it is gone afterwards.
bool RemoveTree(const std::wstring& path);

}  // namespace Standin
