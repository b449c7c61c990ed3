#pragma once
// The system's error reporting writes a dump of a crashing program when the
// LocalDumps key (64-bit view) has an entry named after its file. These write
// such entries for the product's programs, pointing into the WER dump folder
// and marked with the product id, and remove the marked ones again. Entries of
// other software for the same program name stay as they are.

#include <cstdint>
#include <string>

#include "health/file_utilities.h"

namespace Velqa::Health::AppDumps {

// Writes "DumpFolder" (<WER folder>\<version or "nodata">\<file name>),
// "DumpType", "CustomDumpFlags" (only for dump type 0), "DumpCount" (only when
// not 0) and "ProductID" for every program the wildcard path lists. Throws
// std::system_error: 87 for an empty argument, the registry's code when the
// LocalDumps key cannot be opened.
void ConfigureLocalDumps(const std::wstring& werFolder, const std::wstring& programs, const EnumerateOptions& options,
                         const std::string& version, const std::string& productId, std::uint32_t dumpCount,
                         std::uint32_t dumpType, std::uint32_t customDumpFlags);

// True when the program's entry exists and its "DumpFolder" does not lie below
// the WER folder (compared as written, letter case included).
bool IsForeignLocalDumpsKey(const std::wstring& werFolder, const std::wstring& program);

// Deletes every entry whose "ProductID" is exactly `productId`. Throws as above.
void RemoveLocalDumps(const std::string& productId);

}  // namespace Velqa::Health::AppDumps
