#pragma once
// Which log files of one folder go into an error report, and how many bytes
// of each: the files of each known name stem (the current file and those
// rotated by renaming to "<stem>.<n>.log") newest first within a byte budget,
// every other file of the extension up to a cap. Reads sizes only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velqa::Tarvex {

struct LogFileSelection {
  std::wstring path;
  std::uint64_t limit = 0;  // 0: the whole file
  bool operator==(const LogFileSelection&) const = default;
};

// (matched, number); the number is -1 for the stem itself. Both lower case.
std::pair<bool, std::int32_t> MatchLogStem(const std::wstring& name, const std::wstring& stem);
// The file's size, or none when it cannot be read. `path` is a Windows path.
std::optional<std::uint64_t> GetFileSizeIfReadable(const std::wstring& path);

class RotatedLogScanner {
 public:
  RotatedLogScanner(std::uint64_t budgetPerGroup, std::uint64_t capPerOtherFile, std::vector<std::wstring> stems,
                    std::wstring extension);
  // The files that belong to no stem in listing order, then each stem's group
  // in ascending stem order. Empty for a missing folder; throws
  // std::filesystem::filesystem_error when the listing fails.
  std::vector<LogFileSelection> Scan(const std::wstring& folder) const;

 private:
  struct Candidate {
    std::wstring path;
    std::uint64_t size;
    std::int32_t number;
  };

  const std::uint64_t m_budget;
  const std::uint64_t m_cap;
  std::vector<std::wstring> m_stems;
  std::wstring m_extension;
};

}  // namespace Velqa::Tarvex
