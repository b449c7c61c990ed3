#pragma once
// Copies the recent crash records of the Windows event logs into
// "EventlogCsv.csv", so that an error report carries them: the "BugCheck"
// records with id 1001 of the "System" log and, when there is one, the
// "Windows Error Reporting" records with id 1001 of the "Application" log.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

class IEventLogExport {
 public:
  virtual ~IEventLogExport() = default;
  // 0 or a Win32 error code.
  virtual std::uint32_t Export(std::int32_t days) = 0;
};

class EventLogExport final : public IEventLogExport {
 public:
  static constexpr std::uint32_t kRecordLimit = 1024;
  static constexpr char kHeader[] = "Log Name,Number,Level,Date and Time,EventId,Source,ComputerName,Message";

  // `folder` is a Windows path; the file goes there.
  explicit EventLogExport(std::wstring folder);
  // Replaces the file of an earlier export, this process's or an earlier run's.
  std::uint32_t Export(std::int32_t days) override;
  // One pass over one log; `exported` counts the records taken.
  std::uint32_t ExportSource(const std::wstring& log, const std::wstring& source, std::uint16_t typeMask,
                             const std::vector<std::uint32_t>& eventIds, std::int32_t days, std::uint32_t& exported);

 private:
  const std::wstring m_folder;
  const std::wstring m_csvPath;
};

class IEventLogRec {
 public:
  virtual ~IEventLogRec() = default;
  virtual std::uint32_t ReadNext(HANDLE eventLog) = 0;
  virtual std::wstring ToCsvLine() const = 0;
  virtual bool IsSource(const std::wstring& name) const = 0;
  virtual std::int64_t GetTimeWritten() const = 0;
  virtual std::uint16_t GetEventType() const = 0;
  virtual std::uint32_t GetEventId() const = 0;
};

// One record of a log, read newest first; reused for every record of a pass.
class EventLogRec final : public IEventLogRec {
 public:
  explicit EventLogRec(std::wstring logName);
  std::uint32_t ReadNext(HANDLE eventLog) override;
  std::wstring ToCsvLine() const override;
  bool IsSource(const std::wstring& name) const override;
  std::int64_t GetTimeWritten() const override { return m_timeWritten; }
  std::uint16_t GetEventType() const override { return m_eventType; }
  std::uint32_t GetEventId() const override { return m_eventId; }
  // Takes the record's bytes; a buffer shorter than its record keeps the previous values.
  void Parse(std::vector<BYTE> record);
  // The insertion strings, each followed by " && "; empty for a record without
  // a source, id or strings, or whose strings lie outside it.
  std::wstring GetInsertionStrings() const;
  const std::wstring& SourceName() const { return m_sourceName; }
  const std::wstring& ComputerName() const { return m_computerName; }
  std::uint32_t RecordNumber() const { return m_recordNumber; }

 private:
  // The zero-terminated text at `offset`, cut at the record's end; `next` is past its terminator.
  std::wstring TextAt(std::size_t offset, std::size_t& next) const;

  const std::wstring m_logName;
  std::vector<BYTE> m_buffer;
  std::uint32_t m_length = 0;
  std::uint32_t m_recordNumber = 0;
  std::int64_t m_timeGenerated = 0;
  std::int64_t m_timeWritten = 0;
  std::uint32_t m_eventId = 0;
  std::uint16_t m_eventType = 0;
  std::uint16_t m_numStrings = 0;
  std::uint16_t m_eventCategory = 0;
  std::uint32_t m_closingRecordNumber = 0;
  std::uint32_t m_stringOffset = 0;
  std::uint32_t m_dataLength = 0;
  std::uint32_t m_dataOffset = 0;
  std::wstring m_sourceName;
  std::wstring m_computerName;
};

// "YYYY-MM-DDTHH:MM:SS" of the seconds since 1970, UTC wall-clock time, no zone suffix.
std::wstring FormatLocalTime(std::int64_t seconds);

}  // namespace Velqa::Tarvex
