/*
 * Sends stored reports to the services and lets the stop wait for sends in progress. SubmitAsync
 * adds a ready report to the server's index and asks for a pass. InternalSync marks the report
 * ready and sends it at once. Both end in Impl::Submit, which loads the report by id, checks its
 * state, category and policy, and splits its files into two groups: KPC gets non-archive
 * executables and DCS gets everything else. After sending, it deletes the report unless the result
 * is a connection error. A process-wide count of running submissions pairs EnterSubmission with
 * LeaveSubmission, and WaitForSubmissions blocks until that count is zero.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/dcs_protocol.h"
#include "telemetry_sdk/core/kpc_query.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/file_parser.h"

namespace Velqa::Telemetry {
namespace {

constexpr std::size_t kReadAbort = 0x10000000;  // CURL_READFUNC_ABORT
constexpr std::uint32_t kKpcQueryTimeout = 10000;
constexpr std::uint32_t kKpcUploadTimeout = 120000;

// Process-wide count of Submit calls between EnterSubmission and LeaveSubmission. `idle` is
// notified on every leave so WaitForSubmissions can recheck for zero.
struct Submissions {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
Submissions& RunningSubmissions() {
  static Submissions submissions;
  return submissions;
}

// Whole milliseconds divided by 1000 for the log lines, so 1530 ms becomes 1.53.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()) /
         1000;
}

// A timeout of 0 gives kNoDeadline. Any other value is an absolute GetTickCount64 value: 120000
// means two minutes from now.
std::uint64_t DeadlineAfter(std::uint32_t timeout) {
  return timeout == 0 ? kNoDeadline : GetTickCount64() + timeout;
}

// The protocols read 0 as "no deadline"; the report's all-bits "none" would be a deadline long passed.
std::int64_t ProtocolDeadline(std::uint64_t deadline) {
  return deadline == kNoDeadline ? 0 : static_cast<std::int64_t>(deadline);
}

bool KeyReadable(const MemoryKeySlot& slot) { return !slot.Unprotect().Empty(); }

// Requires a `started` value of 2, a non-empty install id and product version, a non-negative
// product id, a client type of 1 to 3 and a server type of at most 3. Both key slots must also
// unprotect to a non-empty key. Any failure makes Submit return NotInitialized.
bool Configured() {
  const LibraryState& state = State();
  return state.started == 2 && !state.installId.empty() && !state.productVersion.empty() && state.productId >= 0 &&
         state.clientType >= 1 && state.clientType <= 3 && state.serverType <= 3 &&
         KeyReadable(ProtectionCloudKeySlot()) && KeyReadable(DataCollectionKeySlot());
}

// A stored content file read back decrypted, block by block, as the upload asks for bytes.
// What does not fit the room the transfer offers is kept for its next calls.
struct UploadReader {
  explicit UploadReader(const std::wstring& path) : parser(path, FileParserMode::ReadEncrypted, false, Utf8, false) {}
  FileParser parser;
  std::vector<std::uint8_t> block;
  std::size_t used = 0;

  // Reads a new block only once the current one is used up. When a read yields no bytes, it
  // returns 0 for end of data if the parser reported success, and the abort value otherwise.
  // Example: with a 4096-byte block and 1000 bytes of room per call, the calls return 1000, 1000,
  // 1000, 1000 and 96, and only then is the next block read.
  std::size_t Read(char* buffer, std::size_t room, DataSource* source) {
    if (used >= block.size()) {
      ErrorCode code = ErrorCode::Success;
      used = 0;
      if (parser.ReadBlock(block, &code) == 0 || block.empty()) {
        block.clear();
        return code == ErrorCode::Success ? 0 : kReadAbort;
      }
    }
    // Never copies more than the room offered, and advances the source's offset by exactly the
    // bytes handed over.
    const std::size_t count = std::min(room, block.size() - used);
    std::memcpy(buffer, block.data() + used, count);
    used += count;
    source->offset += count;
    return count;
  }
};

// The lambda holds the reader by shared pointer, so the parser and any partly sent block persist
// across the transfer's calls. `size * count` follows the curl read-callback convention.
std::shared_ptr<DataSource> ContentOf(const ReportSubmission& submission) {
  auto reader = std::make_shared<UploadReader>(Utils::ToWideString(submission.path));
  return DataSource::FromReader(
      static_cast<std::uint64_t>(submission.size),
      [reader](char* buffer, std::size_t size, std::size_t count, DataSource* source) {
        return reader->Read(buffer, size * count, source);
      });
}

// The line after a hand-over: `done` names the success ("SubmitAsync scheduled a report,").
void LogHandOver(const TelemetryReport::Impl& report, const wchar_t* operation, const wchar_t* done, ErrorCode result,
                 std::chrono::steady_clock::time_point start) {
  const ReportManifest& manifest = report.manifest;
  const std::string category = GetCategoryName(manifest.category, static_cast<std::int32_t>(manifest.subcategory));
  const char* client = ClientTypeName(static_cast<std::int32_t>(manifest.clientType));
  const std::wstring head =
      result != ErrorCode::Success
          ? Utils::FormatWide(L"[e] [Report %04X] %s failed with error: %S, category:", unsigned{report.LogId()},
                              operation, ErrorCodeName(result))
          : Utils::FormatWide(L"[i] [Report %04X] %s category:", unsigned{report.LogId()}, done);
  LogMessage(L"%s %S, client: %S, duration: %.02fs, submissions: %zu, archives: %zu", head.c_str(), category.c_str(),
             client, SecondsSince(start), manifest.submissions.size(), manifest.archives.size());
}

}  // namespace

// The stop check and the increment happen under the same mutex that WaitForSubmissions uses to
// read the count. Returns false when there is no core or the stop event is already signalled.
bool EnterSubmission() {
  Submissions& submissions = RunningSubmissions();
  std::lock_guard lock(submissions.mutex);
  HANDLE stop = State().stopEvent;
  if (!Core() || (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)) return false;
  ++submissions.running;
  return true;
}

void LeaveSubmission() {
  Submissions& submissions = RunningSubmissions();
  std::lock_guard lock(submissions.mutex);
  --submissions.running;
  submissions.idle.notify_all();
}

void WaitForSubmissions() {
  Submissions& submissions = RunningSubmissions();
  std::unique_lock lock(submissions.mutex);
  submissions.idle.wait(lock, [&] { return submissions.running == 0; });
}

// The deadline comes from the manifest's timeout. The library's local mutex is held for the whole
// hand-over, including logging.
ErrorCode TelemetryReport::Impl::SubmitAsync() {
  const auto start = std::chrono::steady_clock::now();
  deadline = DeadlineAfter(manifest.timeout);
  Utils::MutexHold library(State().localMutex);
  ErrorCode result = ErrorCode::Success;
  if (State().started != 2 || !Core()) {
    result = ErrorCode::NotInitialized;
  } else if (result = MakeReady(ReportState::ReadyAsync); result == ErrorCode::Success) {
    result = Guarded(L"SubmitAsync", [&] {
      ReportIndexRecord record;
      record.id = id;
      record.category = manifest.category;
      record.subcategory = static_cast<std::uint8_t>(manifest.subcategory);
      record.created = static_cast<std::int64_t>(NowMilliseconds());
      record.state = ReportState::ReadyAsync;
      // The record's size is the sum of all submission sizes. The submission and archive counts
      // are cast to 16 bits.
      for (const ReportSubmission& submission : manifest.submissions) record.size += submission.size;
      record.submissions = static_cast<std::uint16_t>(manifest.submissions.size());
      record.archives = static_cast<std::uint16_t>(manifest.archives.size());
      TelemetryServer& server = Core()->Server();
      server.AddToIndex({static_cast<std::uint32_t>(manifest.category), record.subcategory}, record);
      HANDLE stop = State().stopEvent;
      // No pass is requested once the stop is signalled. The record stays in the index for a later
      // pass.
      if (!stop || WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) server.RequestSubmit();
      return ErrorCode::Success;
    });
  }
  LogHandOver(*this, L"SubmitAsync", L"SubmitAsync scheduled a report,", result, start);
  return result;
}

ErrorCode TelemetryReport::Impl::InternalSync(HANDLE stop, std::uint32_t timeout) {
  const auto start = std::chrono::steady_clock::now();
  const ErrorCode result = Guarded(L"SubmitSync", [&] {
    // The timeout is stored in the manifest and the deadline derived before MakeReady. Submit then
    // reloads the report by id, so it works on the stored copy.
    manifest.timeout = timeout;
    deadline = DeadlineAfter(timeout);
    if (const ErrorCode ready = MakeReady(ReportState::ReadySync); ready != ErrorCode::Success) return ready;
    const SubmitResult sent = Submit(id, stop, timeout, deadline);
    // Replacements and size change come back from the loaded copy that was sent, not from this
    // object.
    replacements = sent.replacements;
    sizeChange = sent.sizeChange;
    return sent.code;
  });
  LogHandOver(*this, L"InternalSync", L"InternalSync succeeded for report", result, start);
  return result;
}

TelemetryReport::Impl::SubmitResult TelemetryReport::Impl::Submit(const GUID& reportId, HANDLE stop,
                                                                  std::uint32_t timeout, std::uint64_t kpcDeadline) {
  SubmitResult outcome;
  // Registered first: the stop waits for registered submissions before it destroys the core.
  if (!EnterSubmission()) {
    outcome.code = ErrorCode::NotInitialized;
    return outcome;
  }
  // Its destructor calls LeaveSubmission, so every return after a successful EnterSubmission
  // balances the count.
  struct Registered {
    ~Registered() { LeaveSubmission(); }
  } registered;
  if (!Configured()) {
    outcome.code = ErrorCode::NotInitialized;
    return outcome;
  }
  TelemetrySDK& core = *Core();

  Impl report(0, 0);
  ErrorCode code = report.Load(reportId);
  bool recordHistory = false;
  bool prepared = false;
  // The key is taken before the load result is checked. It is passed to OnEndSubmit even when the
  // load failed.
  const ReportKey key{static_cast<std::uint32_t>(report.manifest.category),
                      static_cast<std::uint8_t>(report.manifest.subcategory)};
  if (code == ErrorCode::Success) {
    report.deadline = DeadlineAfter(report.manifest.timeout);
    const ReportState state = report.GetState();
    if (state != ReportState::ReadySync && state != ReportState::ReadyAsync)
      code = ErrorCode::ReportNotReady;
    else if (report.manifest.category < 1 || report.manifest.category > 6)
      code = ErrorCode::BadCategory;
  }
  if (code == ErrorCode::Success) {
    // The indicator is updated only for reports that loaded, were in a ready state and had a
    // category from 1 to 6. OnEndSubmit is called in every case.
    recordHistory = true;
    if (report.manifest.submissions.empty()) {
      code = ErrorCode::EmptyReport;
    } else if (const ErrorCode policy = core.Config()->CheckReportPolicy(report.manifest, reportId);
               policy != ErrorCode::Success) {
      // The development server takes a refusal for success: nothing is sent and the report goes.
      code = State().serverType == static_cast<std::int32_t>(ServerType::Devel) ? ErrorCode::Success : policy;
    } else if (code = report.Prepare(); code == ErrorCode::Success) {
      prepared = true;
    }
  }

  if (prepared) {
    std::vector<KpcFile> kpcFiles;
    std::vector<DcsFile> dcsFiles;
    std::set<std::string> kpcSeen;
    std::set<std::string> dcsSeen;
    for (const ReportSubmission& submission : report.manifest.submissions) {
      const bool protectionCloud =
          !submission.archive && submission.dataType == static_cast<std::int32_t>(DataType::Executable);
      if (protectionCloud) {
        // Duplicates are detected by sha256, separately for KPC and DCS. Example: two executables
        // with the same hash send only the first, and the second is logged and skipped.
        if (!kpcSeen.insert(submission.sha256).second) {
          LogMessage(L"[w] [submit] Found and removed repeated KPC entry, sha256 = %S", submission.sha256.c_str());
          continue;
        }
        KpcFile file;
        file.sha256 = submission.sha256;
        file.size = static_cast<std::uint64_t>(submission.size);
        file.content = ContentOf(submission);
        file.fileName = submission.name;
        file.filePath = submission.pathpii;
        kpcFiles.push_back(std::move(file));
      } else {
        if (!dcsSeen.insert(submission.sha256).second) {
          LogMessage(L"[w] [submit] Found and removed repeated DCS entry, sha256 = %S", submission.sha256.c_str());
          continue;
        }
        DcsFile file;
        file.sha256 = submission.sha256;
        file.size = static_cast<std::uint64_t>(submission.size);
        file.name = submission.name;
        file.type = submission.dataType;
        file.formatVersion = -1;
        file.content = ContentOf(submission);
        dcsFiles.push_back(std::move(file));
      }
    }
    // The stop pointer is set to the report's own member, so it stays valid as long as the report
    // object does.
    report.stopHandle = stop;
    report.stopEvent = stop ? &report.stopHandle : nullptr;
    report.manifest.timeout = timeout;
    // Resets the code before the sends, so a report with only KPC files starts from Success. KPC
    // files are sent only if DCS succeeded or there were no DCS files.
    code = ErrorCode::Success;
    if (!dcsFiles.empty()) {
      DcsSubmission submission;
      submission.files = std::move(dcsFiles);
      submission.category = static_cast<std::uint32_t>(report.manifest.category);
      submission.subcategory = report.manifest.subcategory;
      submission.clientType = static_cast<ClientType>(report.manifest.clientType);
      submission.serverType = static_cast<ServerType>(report.manifest.serverType);
      submission.timeoutMs = report.manifest.timeout;
      submission.deadline = ProtocolDeadline(report.deadline);
      submission.stopEvent = report.stopEvent;
      DcsResponse response;
      response.status = -1;
      code = SubmitToDcs(submission, response);
    }
    if (code == ErrorCode::Success && !kpcFiles.empty()) {
      std::size_t succeeded = 0;
      std::set<std::uint32_t> failures;
      for (const KpcFile& file : kpcFiles) {
        // Each KPC file gets its own query with fixed query and upload timeouts. The query gets no
        // stop event, so only the deadline bounds it.
        KPC::Query::Impl query;
        query.file = &file;
        query.timeoutMs = kKpcQueryTimeout;
        query.uploadTimeoutMs = kKpcUploadTimeout;
        query.stopEvent = nullptr;
        query.deadline = ProtocolDeadline(kpcDeadline);
        query.serverType = ServerType::Production;
        KpcResult result;
        if (query.Execute(result) == 1)
          ++succeeded;
        else
          failures.insert(result.curlCode);
      }
      // Example with three files: if all three succeed, the result is Success. If none succeed and
      // every failure code is a connection error, the result is ConnectError. Two successes give
      // KpcSendFailed.
      if (succeeded == kpcFiles.size())
        code = ErrorCode::Success;
      else if (succeeded == 0 && AreAllConnectErrors(failures))
        code = ErrorCode::ConnectError;
      else
        code = ErrorCode::KpcSendFailed;
    }
    // Only ConnectError keeps the report on disk for a retry. Any other result, success or
    // failure, marks the report Delete and destroys it.
    if (code != ErrorCode::ConnectError) {
      const std::wstring folder = report.Directory(false);
      if (report.MakeReady(ReportState::Delete) != ErrorCode::Success)
        LogMessage(L"[w] [submit] Failed to set the delete state for report '%s'", folder.c_str());
      if (report.Destroy() != ErrorCode::Success)
        LogMessage(L"[w] [submit] Failed to destroy submitted report '%s'", folder.c_str());
    }
    outcome.replacements = report.replacements;
    outcome.sizeChange = report.sizeChange;
  }
  if (recordHistory) core.Indicator().OnUpdateIndicator(key, code);
  core.Server().OnEndSubmit(key, reportId, code, report.GetState());
  outcome.code = code;
  return outcome;
}

}  // namespace Velqa::Telemetry
