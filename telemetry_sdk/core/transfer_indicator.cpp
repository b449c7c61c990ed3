/*
 * Keeps a per-key set of millisecond times of successful transfers, guarded by an unnamed Windows
 * mutex, and answers how long to wait before the next transfer of a key. OnUpdateIndicator adds a
 * time, then Prune drops stale ones and SaveDataFile writes the whole history. GetTransferWaits
 * prunes first, so its counts and waits only see the last 24 hours. Load and Write are the two
 * halves of the "transfer_history" JSON object that LoadDataFile and SaveDataFile move through the
 * encrypted data file.
 */
#include "telemetry_sdk/core/transfer_indicator.h"

#include <cinttypes>
#include <cstdio>
#include <exception>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/ipc/mutex.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {

std::uint64_t NowMilliseconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns ticks, so removing the Unix epoch and dividing by 10000 gives
  // milliseconds: one second is 10,000,000 ticks, or 1000 ms.
  return (Platform::TicksFromFileTime(now) - Platform::kUnixEpochTicks) / 10000;
}

// The mutex is unnamed and not owned at creation; if creation fails the handle is null and every
// MutexHold on it waits for nothing.
TransferIndicator::TransferIndicator(std::wstring dataFile)
    : m_lock(CreateMutexW(nullptr, FALSE, nullptr)), m_dataFile(std::move(dataFile)) {}

TransferIndicator::~TransferIndicator() {
  if (m_lock) CloseHandle(m_lock);
}

void TransferIndicator::OnUpdateIndicator(const ReportKey& key, ErrorCode code) {
  // Failed transfers return here, so they neither prune nor save.
  if (code != ErrorCode::Success) return;
  try {
    const std::uint64_t now = NowMilliseconds();
    Utils::MutexHold lock(m_lock);
    // The times are a set, so a second success in the same millisecond adds nothing to the count.
    m_history[key].insert(now);
  } catch (const std::exception& e) {
    LogMessage(L"[e] [TransferIndicator::OnUpdateIndicator] Exception: %S", e.what());
  }
  // Runs after the lock above is released, and also after a caught exception, so the file reflects
  // whatever the history now holds.
  Prune();
  SaveDataFile();
}

std::size_t TransferIndicator::Prune() {
  const std::uint64_t now = NowMilliseconds();
  std::size_t removed = 0;
  Utils::MutexHold lock(m_lock);
  for (auto key = m_history.begin(); key != m_history.end();) {
    auto& times = key->second;
    // Unsigned: a time later than now is as stale as one a day old.
    removed += std::erase_if(times, [now](std::uint64_t t) { return now - t >= kTransferHistorySpan; });
    // An emptied key is removed, so the map never keeps a key with no times.
    key = times.empty() ? m_history.erase(key) : std::next(key);
  }
  return removed;
}

std::uint32_t TransferIndicator::GetTransferWaits(const ReportKey& key, std::uint32_t dailyLimit,
                                                  std::uint32_t intervalSeconds, std::int64_t* rateWait,
                                                  std::int64_t* intervalWait) {
  // Both outputs start at kNothingToWait and keep it unless the matching case below finds a wait.
  if (rateWait) *rateWait = kNothingToWait;
  if (intervalWait) *intervalWait = kNothingToWait;
  // Pruning first means the count and both waits are judged only on the last 24 hours.
  const std::size_t pruned = Prune();
  std::uint32_t count = 0;
  {
    Utils::MutexHold lock(m_lock);
    const std::uint64_t now = NowMilliseconds();
    const auto found = m_history.find(key);
    if (found != m_history.end()) {
      const auto& times = found->second;
      count = static_cast<std::uint32_t>(times.size());
      if (rateWait && intervalWait) {
        if (dailyLimit != 0 && times.size() > dailyLimit) {
          // Times are ascending, so this is the time at index dailyLimit: with limit 2 and times
          // {1000, 2000, 3000}, it is 3000, and at now = 5000 the wait is 3000 + 86400000 - 5000 =
          // 86398000 ms.
          const std::uint64_t at = *std::next(times.begin(), dailyLimit);
          if (at != 0 && now >= at && now <= at + kTransferHistorySpan)
            *rateWait = static_cast<std::int64_t>(at + kTransferHistorySpan - now);
        }
        if (!times.empty() && intervalSeconds != 0) {
          const std::uint64_t newest = *times.rbegin();
          // With 60 seconds, newest 10000 and now 40000, the wait is 10000 + 60000 - 40000 = 30000
          // ms; once now passes newest + span the output stays kNothingToWait.
          const std::uint64_t span = std::uint64_t{intervalSeconds} * 1000;
          if (now >= newest && now <= newest + span) *intervalWait = static_cast<std::int64_t>(newest + span - now);
        }
      }
    }
  }
  // The lock is released before saving, since SaveDataFile takes it again through Snapshot.
  if (pruned) SaveDataFile();
  return count;
}

std::uint32_t TransferIndicator::Count(const ReportKey& key) const {
  Utils::MutexHold lock(m_lock);
  const auto found = m_history.find(key);
  return found == m_history.end() ? 0 : static_cast<std::uint32_t>(found->second.size());
}

std::optional<std::uint64_t> TransferIndicator::Newest(const ReportKey& key) const {
  Utils::MutexHold lock(m_lock);
  const auto found = m_history.find(key);
  if (found == m_history.end() || found->second.empty()) return std::nullopt;
  return *found->second.rbegin();
}

void TransferIndicator::Load(const rapidjson::Value& root) {
  // The history is built in a local map and swapped in under the lock, so readers never see it
  // half loaded.
  History history;
  const auto member = root.FindMember("transfer_history");
  if (member != root.MemberEnd() && member->value.IsObject()) {
    for (const auto& entry : member->value.GetObject()) {
      std::set<std::uint64_t> times;
      if (entry.value.IsArray())
        for (const auto& t : entry.value.GetArray())
          if (t.IsUint64()) times.insert(t.GetUint64());
      unsigned category = 0;
      unsigned subcategory = 0;
      // The name is not a C string when it holds a zero: scan a copy.
      const std::string name(entry.name.GetString(), entry.name.GetStringLength());
      // Keys whose name is not "category/subcategory" and keys left with no integer times are
      // skipped.
      if (times.empty() || std::sscanf(name.c_str(), "%u/%u", &category, &subcategory) != 2) continue;
      history.emplace(ReportKey{category, static_cast<std::uint8_t>(subcategory)}, std::move(times));
    }
  }
  Utils::MutexHold lock(m_lock);
  m_history = std::move(history);
}

void TransferIndicator::Write(rapidjson::Writer<rapidjson::StringBuffer>& writer) const {
  // Works on a copy, so the lock is not held while the JSON is built; an empty history writes no
  // member at all.
  const History copy = Snapshot();
  if (copy.empty()) return;
  writer.Key("transfer_history");
  writer.StartObject();
  for (const auto& [key, times] : copy) {
    // The subcategory is promoted to int by to_string, so it is written as digits, in the form
    // Load reads back.
    const std::string name = std::to_string(key.category) + "/" + std::to_string(key.subcategory);
    writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.StartArray();
    for (std::uint64_t t : times) writer.Uint64(t);
    writer.EndArray();
  }
  writer.EndObject();
}

void TransferIndicator::LoadDataFile(const std::function<void()>& emptyReportIndex) {
  if (m_dataFile.empty() || !Utils::PathExists(m_dataFile)) return;
  std::vector<std::uint8_t> buffer;
  if (!Utils::ReadWholeFile(m_dataFile, buffer)) return;
  if (const ErrorCode decrypted = DecryptBuffer(buffer); decrypted != ErrorCode::Success) {
    LogMessage(L"[w] [TelemetrySDK] Failed to decrypt data file: %S", ErrorCodeName(ErrorCode::Fail));
    DeleteFileW(m_dataFile.c_str());
    LogMessage(L"[e] [TelemetrySDK] Failed to load data file: %S", ErrorCodeName(decrypted));
    return;
  }
  rapidjson::Document document;
  // Iterative parsing avoids deep recursion on nested input; the buffer is not null-terminated, so
  // its size is passed.
  document.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  if (document.HasParseError() || !document.IsObject()) {
    // A file that decrypts but does not parse is kept on disk, unlike one that fails to decrypt.
    LogMessage(L"[e] [TelemetrySDK] Failed to load data file: %S", ErrorCodeName(ErrorCode::IndexParseError));
    return;
  }
  if (const auto reports = document.FindMember("reports");
      reports != document.MemberEnd() && reports->value.IsObject() && emptyReportIndex)
    emptyReportIndex();
  // Load finds the member again itself; this check only avoids replacing the history with an empty
  // one when the member is missing.
  if (const auto history = document.FindMember("transfer_history");
      history != document.MemberEnd() && history->value.IsObject())
    Load(document);
}

void TransferIndicator::SaveDataFile() const {
  if (m_dataFile.empty()) return;
  // A save writes only the "transfer_history" member, so any other member of the old file, such as
  // "reports", is gone after it.
  std::lock_guard<std::mutex> one(m_saveLock);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  Write(writer);
  writer.EndObject();
  std::vector<std::uint8_t> buffer(text.GetString(), text.GetString() + text.GetSize());
  DWORD error = 0;
  if (EncryptBuffer(buffer) != ErrorCode::Success) {
    error = ERROR_INVALID_DATA;
  } else if (!Utils::WriteWholeFile(m_dataFile, buffer.data(), buffer.size(), &error)) {
    if (error == 0) error = ERROR_WRITE_FAULT;
  }
  if (error != 0) LogMessage(L"[e] [TelemetrySDK] Failed to save data file, err = %d", static_cast<int>(error));
}

TransferIndicator::History TransferIndicator::Snapshot() const {
  Utils::MutexHold lock(m_lock);
  return m_history;
}

}  // namespace Velqa::Telemetry
