/*
 * Picks which log files of a folder go into a report and how many bytes of each, reading only
 * names and sizes. Scan lists the folder once and keeps only files of the configured extension.
 * MatchLogStem sorts those files into stem groups, and each group shares one byte budget in
 * rotation order. Files that match no stem, or whose size cannot be read, get the per-file cap
 * instead. Sizes are read through the Windows path while the listing walks the host path.
 */
#include "telemetry/rotated_log_scanner.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/string_utils.h"
#include "platform/core/system_root.h"
#include "platform/windows.h"

namespace Velqa::Tarvex {

std::pair<bool, std::int32_t> MatchLogStem(const std::wstring& name, const std::wstring& stem) {
  // The bare stem gets -1 so it sorts ahead of every rotated number in Scan's sort.
  if (name == stem) return {true, -1};
  // At least a dot and one digit must follow the stem, hence the +2: "app.7" passes against stem
  // "app", but "app." and "apps.7" do not.
  if (name.size() < stem.size() + 2 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != L'.')
    return {false, 0};
  const std::wstring rest = name.substr(stem.size() + 1);
  // At most nine digits keeps the value below 2^31, so std::stol's result fits the int32 answer.
  if (rest.empty() || rest.size() > 9 || !std::all_of(rest.begin(), rest.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
    return {false, 0};
  return {true, static_cast<std::int32_t>(std::stol(rest))};
}

std::optional<std::uint64_t> GetFileSizeIfReadable(const std::wstring& path) {
  // Asks only for attributes and shares read, write and delete, so a log still held open by its
  // writer can be measured.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  // A negative size is treated like a failed read.
  const bool read = GetFileSizeEx(file, &size) && size.QuadPart >= 0;
  CloseHandle(file);
  if (!read) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

RotatedLogScanner::RotatedLogScanner(std::uint64_t budgetPerGroup, std::uint64_t capPerOtherFile,
                                     std::vector<std::wstring> stems, std::wstring extension)
    : m_budget(budgetPerGroup), m_cap(capPerOtherFile), m_stems(std::move(stems)), m_extension(std::move(extension)) {
  // Lower-casing once here lets Scan compare lower-cased file names by plain equality, so matching
  // ignores case.
  for (auto& stem : m_stems) WStringToLower(stem);
  WStringToLower(m_extension);
}

std::vector<LogFileSelection> RotatedLogScanner::Scan(const std::wstring& folder) const {
  std::vector<LogFileSelection> result;
  std::filesystem::path host;
  if (!Platform::ToHostPath(folder, host)) return result;
  std::error_code error;
  if (!std::filesystem::is_directory(host, error)) return result;
  std::map<std::wstring, std::vector<Candidate>> groups;
  for (const auto& entry : std::filesystem::directory_iterator(host)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path name = entry.path().filename();
    // path::extension keeps the leading dot, so m_extension must carry it too, as in ".log".
    if (WStringToLowerCopy(name.extension().wstring()) != m_extension) continue;
    const std::wstring path = folder + L"\\" + name.wstring();
    const std::optional<std::uint64_t> size = GetFileSizeIfReadable(path);
    // An unreadable file is still listed, limited to the cap.
    if (!size) {
      result.push_back({path, m_cap});
      continue;
    }
    const std::wstring stemOfName = WStringToLowerCopy(name.stem().wstring());
    bool grouped = false;
    // The first stem in constructor order that matches takes the file; later stems are not tried.
    for (const auto& stem : m_stems) {
      const auto [matched, number] = MatchLogStem(stemOfName, stem);
      if (!matched) continue;
      groups[stem].push_back({path, *size, number});
      grouped = true;
      break;
    }
    // The whole file when it fits the cap, else cut to the cap: with cap 1000, a 400-byte file
    // gets 0 and a 1500-byte file gets 1000.
    if (!grouped) result.push_back({path, m_cap < *size ? m_cap : 0});
  }
  for (auto& [stem, candidates] : groups) {
    // The current file (-1) comes first, then .1, .2 and so on; stable order keeps listing order
    // among equal numbers.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.number < b.number; });
    std::uint64_t left = m_budget;
    // Budget 10 with sizes 4, 5, 3: the first two go whole and leave 1, the third gets limit 1,
    // and the loop ends. The early check means a cut limit is never 0, which would mean the whole
    // file.
    for (const auto& candidate : candidates) {
      if (left == 0) break;
      if (left < candidate.size) {
        result.push_back({candidate.path, left});
        left = 0;
      } else {
        result.push_back({candidate.path, 0});
        left -= candidate.size;
      }
    }
  }
  return result;
}

}  // namespace Velqa::Tarvex
