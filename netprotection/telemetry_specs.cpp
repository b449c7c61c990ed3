/*
 * Turns a report description, made of a category, a subcategory, attachments and sync settings,
 * into a telemetry report and submits it; Describe renders the same description as one line of
 * text. Submit checks the version, then attaches each item in order. It then either waits for a
 * synchronous send, with an optional asynchronous fallback on time-out, or sends asynchronously.
 * Any failure throws a runtime_error that names the step, the elapsed time and the error code.
 * In-memory archive data is first written to a file in a per-submission folder under Reports, and
 * a scope guard removes that folder when Submit returns or throws.
 */
#include "netprotection/telemetry_specs.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/byte_file.h"
#include "common/data_folders.h"
#include "common/telemetry_report.h"
#include "common/text_forms.h"
#include "platform/core/clock.h"
#include "platform/core/random.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace Velqa::Tarvex::TelemetrySpecs {

namespace {

// Used when a synchronous spec gives a time-out of zero.
constexpr std::uint32_t kDefaultSyncTimeoutMs = 120000;
constexpr int kRemoveAttempts = 10;

template <typename Char>
bool Present(const SpecText<Char>& text) {
  // A text counts as present by its length alone, whatever its pointer.
  return text.length != 0;
}

std::string Narrow(const SpecText<char>& text) {
  // A null pointer reads as empty even when length is non-zero.
  return text.text ? std::string(text.text, static_cast<std::size_t>(text.length)) : std::string();
}

std::wstring Wide(const SpecText<char16_t>& text) {
  if (!text.text) return {};
  return Platform::FromUtf16(std::u16string_view(text.text, static_cast<std::size_t>(text.length)));
}

const char* NameOrNull(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

// Gives the working folder and each written data file a random textual UUID as its name.
std::string NewUuid() {
  UUID uuid{};
  RPC_CSTR text = nullptr;
  if (UuidCreate(&uuid) != RPC_S_OK || UuidToStringA(&uuid, &text) != RPC_S_OK)
    throw std::runtime_error("failed to create GUID");
  std::string result(reinterpret_cast<const char*>(text));
  RpcStringFreeA(&text);
  return result;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  // No separator is added after an empty folder or after one that already ends in a separator, so
  // "C:\tmp\" joined with "x" gives "C:\tmp\x", the same result as "C:\tmp".
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L"\\" + name;
}

class Elapsed {
 public:
  Elapsed() : m_start(GetTickCount64()) {}
  // Counts milliseconds from construction and renders them with FormatDuration.
  std::string Text() const { return FormatDuration(GetTickCount64() - m_start); }

 private:
  ULONGLONG m_start;
};

[[noreturn]] void Fail(const std::string& what, const Elapsed& elapsed, std::int32_t code) {
  throw std::runtime_error(what + " failed after " + elapsed.Text() + " with error code " + std::to_string(code));
}

// Removes the working folder when the submission ends, however it ends.
class WorkingFolder {
 public:
  explicit WorkingFolder(std::wstring reports) : m_reports(std::move(reports)) {}
  ~WorkingFolder() {
    // If Get was never called, no folder name exists and nothing is touched.
    if (m_folder.empty()) return;
    std::filesystem::path folder, reports;
    if (!Platform::ToHostPath(m_folder, folder) || !Platform::ToHostPath(m_reports, reports)) return;
    // Retries only while removal fails as not-empty or permission-denied, up to kRemoveAttempts
    // tries 10 ms apart; success or any other error ends the loop, and all errors are swallowed.
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!ec || (ec != std::errc::directory_not_empty && ec != std::errc::permission_denied)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    std::filesystem::remove(reports, ec);  // only while empty
  }
  const std::wstring& Get() {
    // The folder path is made on first use and then kept, so all data files of one submission
    // share it.
    if (m_folder.empty()) m_folder = Join(m_reports, Platform::FromUtf8(NewUuid()));
    return m_folder;
  }

 private:
  std::wstring m_reports;
  std::wstring m_folder;
};

void Attach(Telemetry::TelemetryReport& report, const Attachment& item, WorkingFolder& working) {
  const std::string name = Narrow(item.name);
  const std::string archive = Narrow(item.archiveName);
  const std::wstring entry = Wide(item.archiveEntry);
  const bool anonymise = item.anonymize != 0;
  // In-memory data takes precedence: when data is set, filePath is ignored. Archive data is first
  // written to a file, because AddArchiveSource takes a path; plain data goes to AddData directly,
  // with an empty name passed as null.
  if (item.data) {
    // The elapsed time starts before the file write, so a reported failure time includes the
    // write.
    const Elapsed elapsed;
    std::int32_t code = 0;
    if (!archive.empty()) {
      const std::wstring file = Join(working.Get(), Platform::FromUtf8(NewUuid()));
      WriteBytesToFile(file, item.data, static_cast<std::size_t>(item.dataSize));
      code = report.AddArchiveSource(file.c_str(), archive.c_str(), entry.empty() ? nullptr : entry.c_str(),
                                     item.kind, anonymise, item.truncateSize, item.timeoutMs);
    } else {
      code = report.AddData(item.data, item.dataSize, item.kind, NameOrNull(name), nullptr, anonymise,
                            item.truncateSize, item.timeoutMs);
    }
    if (code != Telemetry::kReportSuccess) Fail("attaching metadata", elapsed, code);
    return;
  }
  // An item with neither data nor a file path is skipped without an error.
  if (!Present(item.filePath)) return;
  const std::wstring path = Wide(item.filePath);
  const Elapsed elapsed;
  const std::int32_t code =
      !archive.empty()
          ? report.AddArchiveSource(path.c_str(), archive.c_str(), entry.empty() ? nullptr : entry.c_str(), item.kind,
                                    anonymise, item.truncateSize, item.timeoutMs)
          : report.AddFile(path.c_str(), item.kind, NameOrNull(name), anonymise, item.truncateSize, item.timeoutMs);
  if (code != Telemetry::kReportSuccess) Fail("attaching '" + PathToUtf8(path) + "'", elapsed, code);
}

const char* KindWord(std::int32_t kind) {
  static constexpr const char* kWords[] = {"none", "json", "dump", "log", "exe", "arch", "generic"};
  // Kinds 0 through 6 map to words by index; any other value, including a negative one, reads
  // "unknown".
  return kind >= 0 && kind < 7 ? kWords[kind] : "unknown";
}

std::string DescribeAttachment(const Attachment& item) {
  std::string text;
  // Data of non-zero size is shown by its size; otherwise the quoted file path is shown, even for
  // an item whose data has size 0.
  if (item.data && item.dataSize != 0)
    text = FormatByteSize(item.dataSize);
  else
    text = "\"" + Platform::ToUtf8(Wide(item.filePath)) + "\"";
  text += " -> ";
  text += KindWord(item.kind);
  if (item.anonymize) text += "/anon";
  if (item.truncateSize) text += "/trunc:" + FormatByteSize(item.truncateSize);
  if (item.timeoutMs) text += "/tout:" + FormatDuration(item.timeoutMs);
  text += "/";
  // The archive takes precedence over name, and a trailing "/" is always present. For example, the
  // file c:\a.log of kind 3, anonymised, in archive x.zip as a.log gives "c:\a.log" ->
  // log/anon/"x.zip=>a.log".
  if (Present(item.archiveName)) {
    text += "\"" + Narrow(item.archiveName);
    if (Present(item.archiveEntry)) text += "=>" + Platform::ToUtf8(Wide(item.archiveEntry));
    text += "\"";
  } else if (Present(item.name)) {
    text += "\"" + Narrow(item.name) + "\"";
  }
  return text;
}

}  // namespace

void Submit(const Report& spec, const std::wstring& temporaryDirectory) {
  if (spec.version != kReportVersion) throw std::runtime_error("incompatible report version");
  // The guard is declared before the report, so the report is destroyed before the working folder
  // is removed.
  WorkingFolder working(Join(temporaryDirectory, L"Reports"));
  std::optional<Telemetry::TelemetryReport> report;
  report.emplace(spec.category, spec.subcategory);
  // A null attachment array attaches nothing whatever the count, and the first failing attachment
  // throws and ends the submission.
  for (std::uint64_t i = 0; i < spec.attachmentCount && spec.attachments; ++i)
    Attach(*report, spec.attachments[i], working);
  const Elapsed elapsed;
  if (spec.synchronous) {
    const std::uint32_t timeout = spec.syncTimeoutMs ? spec.syncTimeoutMs : kDefaultSyncTimeoutMs;
    const std::int32_t code = report->InternalSync(nullptr, timeout);
    if (code == Telemetry::kReportSuccess) return;
    // Only a sync time-out falls back to async, and only when asyncFallback is set; any other sync
    // error throws.
    if (code == Telemetry::kReportSubmitSyncTimeout && spec.asyncFallback) {
      const std::int32_t fallback = report->SubmitAsync();
      if (fallback != Telemetry::kReportSuccess) Fail("a/sync reporting", elapsed, fallback);
      return;
    }
    Fail("sync reporting", elapsed, code);
  }
  // Reached only for specs that are not synchronous, because every synchronous path returns or
  // throws.
  const std::int32_t code = report->SubmitAsync();
  if (code != Telemetry::kReportSuccess) Fail("async reporting", elapsed, code);
}

std::string Describe(const Report& spec) {
  // For example, category 3 and subcategory 1 with async and no attachments give "3-1/async". A
  // zero sync time-out is shown as zero, not as the default that Submit uses.
  std::string text = std::to_string(spec.category) + "-" + std::to_string(spec.subcategory) + "/";
  if (spec.synchronous) {
    text += "sync/" + FormatDuration(spec.syncTimeoutMs);
    if (spec.asyncFallback) text += ":async";
  } else {
    text += "async";
  }
  for (std::uint64_t i = 0; i < spec.attachmentCount && spec.attachments; ++i)
    text += ", {" + DescribeAttachment(spec.attachments[i]) + "}";
  return text;
}

}  // namespace Velqa::Tarvex::TelemetrySpecs
