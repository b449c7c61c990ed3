/*
 * Lists directory entries matching a wildcard search and keeps the names of folders whose
 * lower-case name is not on the caller's skip list; "." and ".." are kept unless skipped.
 */
#include "common/profile_folders.h"

#include <algorithm>
#include <memory>

#include "common/string_utils.h"
#include "platform/windows.h"

namespace Velqa {

bool ListProfileFolders(const std::wstring& pattern, const std::vector<std::wstring>& skipNames,
                        std::vector<std::wstring>& names) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  // The shared_ptr with FindClose as its deleter ends the search on every exit, an exception from
  // the conversion or the vector included.
  const std::shared_ptr<void> search(find, FindClose);
  std::vector<std::wstring> found;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::wstring lower = WStringToLowerCopy(entry.cFileName);
    if (std::find(skipNames.begin(), skipNames.end(), lower) != skipNames.end()) continue;
    found.emplace_back(entry.cFileName);
  } while (FindNextFileW(find, &entry));
  // Names are gathered locally and moved out only after the loop, so `names` is untouched if
  // anything throws midway.
  names = std::move(found);
  return true;
}

}  // namespace Velqa
