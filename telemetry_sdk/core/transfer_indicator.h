#pragma once
// When reports of each category and subcategory were transferred during the
// last 24 hours, kept across restarts in the library's encrypted data file.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"

namespace Velqa::Telemetry {

struct ReportKey {
  std::uint32_t category = 0;
  std::uint8_t subcategory = 0;
  auto operator<=>(const ReportKey&) const = default;
};

// Milliseconds since 1970-01-01 UTC.
std::uint64_t NowMilliseconds();

inline constexpr std::uint64_t kTransferHistorySpan = 86400000;
inline constexpr std::int64_t kNothingToWait = 2147483647;

class TransferIndicator {
 public:
  using History = std::map<ReportKey, std::set<std::uint64_t>>;

  // `dataFile`: where the history is saved after a change (the working
  // directory's "data"); empty saves nothing.
  explicit TransferIndicator(std::wstring dataFile = {});
  ~TransferIndicator();
  TransferIndicator(const TransferIndicator&) = delete;
  TransferIndicator& operator=(const TransferIndicator&) = delete;

  // Records a successful transfer (any other code changes nothing), prunes and saves.
  void OnUpdateIndicator(const ReportKey& key, ErrorCode code);
  // Drops times 24 hours old or later than now; the number dropped.
  std::size_t Prune();
  // The number of transfers recorded for the key; with both outputs the waits
  // until the daily limit and the interval allow the next one.
  std::uint32_t GetTransferWaits(const ReportKey& key, std::uint32_t dailyLimit, std::uint32_t intervalSeconds,
                                 std::int64_t* rateWait, std::int64_t* intervalWait);
  // Under the lock: the key's number of transfers, and its newest time.
  std::uint32_t Count(const ReportKey& key) const;
  std::optional<std::uint64_t> Newest(const ReportKey& key) const;

  // The two halves of the data file's format: "transfer_history" of a parsed root object.
  void Load(const rapidjson::Value& root);
  void Write(rapidjson::Writer<rapidjson::StringBuffer>& writer) const;

  // Reads the data file; a file that does not decrypt is deleted. `emptyReportIndex`
  // runs when the file still has the old "reports" member.
  void LoadDataFile(const std::function<void()>& emptyReportIndex = {});
  // Writes the history into the data file. One save at a time: a second one
  // would find the file opened exclusively and the newer history could be lost.
  void SaveDataFile() const;

  History Snapshot() const;

 private:
  HANDLE m_lock = nullptr;
  History m_history;
  std::wstring m_dataFile;
  mutable std::mutex m_saveLock;
};

}  // namespace Velqa::Telemetry
