#pragma once
// Exclusion paths in one form: the long Win32 form "\\?\..." ("\\?\UNC\..." for
// shares), checked for names Windows refuses. Texts are UTF-8; nothing here
// throws for bad input: text that is not UTF-8 is simply not valid.

#include <optional>
#include <string>
#include <vector>

namespace Velqa::Caching {

// The normalised text, or nothing when it is not a valid absolute path.
std::optional<std::string> NormalizeExclusionPath(const std::string& path, bool wildcardsAllowed);

bool IsValidExclusionPath(const std::string& path, bool wildcardsAllowed, bool relativeAllowed);

// Trailing "\" and "/" removed, except the one of a drive root, which a bare
// drive ("C:", "\\?\C:", "*:") gets.
void NormalizeTrailingSeparators(std::string& path);
void NormalizeTrailingSeparators(std::vector<std::string>& paths);

}  // namespace Velqa::Caching
