/*
 * Create appends a RecordedReport under the factory mutex and returns a Report that holds only a
 * reference to the factory and the index of that record. Every Report call goes through Change,
 * which takes the same mutex, edits the record in place and returns answer; the destructor marks
 * the record destroyed. Reports hands back a copy, so a test reads a consistent snapshot. A Report
 * refers to its factory, so the factory must outlive every Report it made, including one destroyed
 * late.
 */
#pragma once
// A telemetry report factory that keeps every report it makes and what was
// attached to it, from any thread. Every operation answers `answer`, the
// synchronous submission `syncAnswer` when set. With `readArchiveFiles` an
// archive entry records the file's bytes as they were when it was added.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/telemetry_report.h"
#include "platform/core/system_root.h"

namespace Velqa::Testing {

struct RecordedAttachment {
  std::string how;  // "data", "file" or "archive"
  std::string name;
  std::string content;  // in-memory data
  std::wstring path;
  std::string archive;
  std::wstring entry;
  // These four are copied unchanged from the add call's arguments, for all three kinds of
  // attachment.
  std::int32_t kind = 0;
  bool anonymise = false;
  std::uint64_t truncateBytes = 0;
  std::uint32_t timeoutMs = 0;
};

struct RecordedReport {
  std::uint32_t category = 0;
  std::uint32_t subcategory = 0;
  std::vector<RecordedAttachment> attachments;
  // Set by InternalSync to the timeout it was given; it stays empty for a report that is never
  // submitted synchronously.
  std::optional<std::uint32_t> syncTimeoutMs;
  bool submittedAsync = false;
  // Set by the Report's destructor, so a test can check that the code under test released the
  // report.
  bool destroyed = false;
};

class RecordingReportFactory : public Telemetry::ITelemetryReportFactory {
 public:
  std::unique_ptr<Telemetry::ITelemetryReport> Create(std::uint32_t category, std::uint32_t subcategory) override {
    std::lock_guard lock(m_mutex);
    // Records are only appended, never removed, so the index stays valid; a later push_back may
    // move the vector, but Report looks the record up by index under the lock each time rather
    // than keeping a reference.
    m_reports.push_back(RecordedReport{category, subcategory, {}, std::nullopt, false, false});
    return std::make_unique<Report>(*this, m_reports.size() - 1);
  }

  std::vector<RecordedReport> Reports() const {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }

  // Returned by every Report operation; setting it to a failure code makes the code under test see
  // failing adds and submissions.
  std::int32_t answer = Telemetry::kReportSuccess;
  std::optional<std::int32_t> syncAnswer;
  bool readArchiveFiles = false;

 private:
  class Report : public Telemetry::ITelemetryReport {
   public:
    Report(RecordingReportFactory& owner, std::size_t index) : m_owner(owner), m_index(index) {}
    ~Report() override {
      Change([](RecordedReport& r) { r.destroyed = true; });
    }
    std::int32_t AddData(const void* data, std::uint64_t size, std::int32_t kind, const char* name, const char*,
                         bool anonymise, std::uint64_t truncateBytes, std::uint32_t timeoutMs) override {
      // Copies size bytes from data at once; the unnamed text argument is not recorded.
      RecordedAttachment a{"data", Text(name), std::string(static_cast<const char*>(data), size), {}, {}, {},
                           kind, anonymise, truncateBytes, timeoutMs};
      return Change([&](RecordedReport& r) { r.attachments.push_back(a); });
    }
    std::int32_t AddFile(const wchar_t* path, std::int32_t kind, const char* name, bool anonymise,
                         std::uint64_t truncateBytes, std::uint32_t timeoutMs) override {
      RecordedAttachment a{"file", Text(name), {}, Wide(path), {}, {}, kind, anonymise, truncateBytes, timeoutMs};
      return Change([&](RecordedReport& r) { r.attachments.push_back(a); });
    }
    std::int32_t AddArchiveSource(const wchar_t* path, const char* archiveName, const wchar_t* entryName,
                                  std::int32_t kind, bool anonymise, std::uint64_t truncateBytes,
                                  std::uint32_t timeoutMs) override {
      RecordedAttachment a{"archive", {}, {}, Wide(path), Text(archiveName), Wide(entryName),
                           kind, anonymise, truncateBytes, timeoutMs};
      // The file is read when the entry is added, so the bytes reflect that moment even if the
      // file changes or disappears before submission; a null path, a failed conversion or an
      // unreadable file leaves content empty.
      if (m_owner.readArchiveFiles) {
        std::filesystem::path host;
        if (path && Platform::ToHostPath(path, host)) {
          std::ifstream in(host, std::ios::binary);
          a.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
      }
      return Change([&](RecordedReport& r) { r.attachments.push_back(a); });
    }
    std::int32_t SubmitAsync() override {
      return Change([](RecordedReport& r) { r.submittedAsync = true; });
    }
    std::int32_t InternalSync(void*, std::uint32_t timeoutMs) override {
      const std::int32_t answer = Change([&](RecordedReport& r) { r.syncTimeoutMs = timeoutMs; });
      // The record is changed first with answer as the fallback; syncAnswer is then read under the
      // lock and, when set, replaces answer for this call only.
      std::lock_guard lock(m_owner.m_mutex);
      return m_owner.syncAnswer.value_or(answer);
    }

   private:
    // Null names become empty text, so a record never holds a null pointer.
    static std::string Text(const char* text) { return text ? text : ""; }
    static std::wstring Wide(const wchar_t* text) { return text ? text : L""; }
    template <typename Body>
    std::int32_t Change(Body body) {
      std::lock_guard lock(m_owner.m_mutex);
      body(m_owner.m_reports[m_index]);
      return m_owner.answer;
    }
    RecordingReportFactory& m_owner;
    std::size_t m_index;
  };

  mutable std::mutex m_mutex;
  std::vector<RecordedReport> m_reports;
};

}  // namespace Velqa::Testing
