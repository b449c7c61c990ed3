#pragma once
// The profile folders under a users folder: every sub-folder a search finds,
// less the names a caller skips (compared after WStringToLower).

#include <string>
#include <vector>

namespace Velqa {

// `pattern` is a folder search such as "C:\Users\*"; `skipNames` are lower case.
// Fills `names` with the folder names as listed and returns true, or returns
// false and leaves `names` alone when the search cannot start.
bool ListProfileFolders(const std::wstring& pattern, const std::vector<std::wstring>& skipNames,
                        std::vector<std::wstring>& names);

}  // namespace Velqa
