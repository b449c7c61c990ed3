#pragma once
// Whole small files, such as those of /proc, read with plain reads: a file of a
// process that ends meanwhile fails with ESRCH, which the stream classes would
// turn into an exception.

#include <string>

namespace Platform {

// The file's bytes; what was read before an error, empty when it cannot be opened.
std::string ReadProcFile(const std::string& path);

}  // namespace Platform
