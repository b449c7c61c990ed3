#pragma once
// What the blue-screen reports leave out: stop codes that say nothing about
// the product, and dumps in which none of the product's drivers took part.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Velqa::Health::Kernel {

// The code's name and false (not reportable) when the code is never reported;
// otherwise an empty name and true.
std::pair<std::string, bool> LookupIgnoredBugCheck(std::uint32_t code);
// Whether the file-name part of an entry (after the last "\" or "/") is one of
// the product's drivers, in any letter case.
bool HasProductDriver(const std::vector<std::wstring>& drivers);

}  // namespace Velqa::Health::Kernel
