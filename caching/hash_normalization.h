#pragma once
// The one form a file's SHA-256 hash takes in the exclusion list and the caches.

#include <string>
#include <string_view>

namespace Velqa::Caching {

// Surrounding white space dropped and lower-cased; the empty text unless the
// result is exactly 64 hexadecimal digits.
std::string NormalizeHash(std::string_view hash);

}  // namespace Velqa::Caching
