#pragma once
// WritePrivateProfileStringW over initialisation files kept as UTF-8 with CR LF
// lines: the first write creates the file, a key that exists is replaced in
// place, a new key goes to the end of its section and a new section to the end
// of the file; everything else keeps its place.

#include <string>
#include <string_view>

#include "platform/core/win_types.h"

// Only writes of a value (section, key and value all given); the deleting forms
// fail with ERROR_INVALID_PARAMETER.
BOOL WritePrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR string, LPCWSTR fileName);

namespace Platform::ProfileFile {

// The file's content with key=value set in the section; sections and keys
// compare without regard to ASCII case, after trimming blanks.
std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value);

}  // namespace Platform::ProfileFile
