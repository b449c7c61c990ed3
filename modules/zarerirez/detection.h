#pragma once
// What the local scanner stand-in detects: the standard anti-malware test file
// and any content whose SHA-256 is listed in "signatures.txt" beside it.

#include <optional>
#include <string>
#include <string_view>

namespace Standin {

inline constexpr const char* kTestFileName = "Eicar";

// The detection name for the content, or nothing when it is clean.
std::optional<std::string> Detect(std::string_view content);

}  // namespace Standin
