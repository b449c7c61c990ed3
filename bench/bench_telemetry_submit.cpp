// One submit pass of the started telemetry library over 10, 100 and 500 waiting
// reports (one 64 KiB file each) against the loopback data-collection fake,
// beside the same events and uploads sent straight through libcurl to the same
// fake (one event per report, then one PUT of the file to the URL its answer
// names). Prints reports per second and the ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "common/json_storage.h"
#include "platform/testing/telemetry_services.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/dcs_protocol.h"
#include "telemetry_sdk/core/library.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/tests/library_config.h"

namespace {

namespace fs = std::filesystem;
using Platform::Testing::DataCollectionFake;
using Velqa::Telemetry::DataType;
using Velqa::Telemetry::ErrorCode;
using Velqa::Telemetry::ReportState;
using Velqa::Telemetry::TelemetryReport;

// 65,536 bytes per report file; also the Content-Length of each direct upload and the size in the
// event.
constexpr std::size_t kFileBytes = 64 * 1024;
constexpr char kFileName[] = "dump.bin";

// A fresh machine with the library started in it; its Devel endpoint is
// whichever fake the running benchmark sets.
struct Machine {
  // bytes is sized in the initializer list; root, declared first, is constructed before it.
  Machine() : bytes(kFileBytes, '\0') {
    // Fills the file with i * 7 % 251: byte 1 is 7 and byte 36 is 1. The contents are fixed, and
    // so is their hash.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    // 64 hex digits plus a terminating zero.
    char hex[65] = {};
    Velqa::Telemetry::Utils::Sha256Hex(bytes.data(), bytes.size(), hex);
    sha256 = hex;

    fs::create_directories(root.DriveC() / "Program Files" / "Tarvex");
    // An empty JSON object as the configuration file, at the path the storage is then pointed to.
    std::ofstream(root.DriveC() / "Program Files" / "Tarvex" / "Tarvex.json", std::ios::binary) << "{}";
    Velqa::GetConfigStorage().SetFilePath(L"C:\\Program Files\\Tarvex\\Tarvex.json");

    // Init comes only after the configuration is in place.
    started = Velqa::Telemetry::Init(&config) == ErrorCode::Success;
    // The start runs a pass of its own at once: the measured passes come after it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the log every 10 ms for the line that marks the end of the start's own pass; 20
    // seconds without it counts as a failed start.
    while (started && !Logged("[i] [Submit] Timer reset to ")) {
      if (std::chrono::steady_clock::now() > end) started = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Uninit runs before the members are destroyed, so the library stops while the temporary root
  // still exists.
  ~Machine() { Velqa::Telemetry::Uninit(); }

  // Reads the whole log again on each call.
  bool Logged(const std::string& text) const {
    std::ifstream in(root.DriveC() / "Logs" / "Qov.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
  }
  std::size_t WaitingReports() const {
    std::size_t count = 0;
    std::error_code error;
    // The error_code overload keeps a missing folder from throwing; such a folder counts as zero.
    for (const auto& entry : fs::directory_iterator(root.DriveC() / "ProgramData" / "Telemetry", error))
      count += entry.is_directory() ? 1 : 0;
    return count;
  }
  // Stops at the first failure and returns false; reports made before it stay waiting.
  bool MakeWaitingReports(std::int64_t count) const {
    for (std::int64_t i = 0; i < count; ++i) {
      // Same category and subcategory as the event that BM_DirectLibcurl builds by hand.
      TelemetryReport::Impl report(5, 1);
      if (report.AddData(bytes.data(), bytes.size(), static_cast<std::int32_t>(DataType::Generic), kFileName,
                         nullptr, false, 0, 0) != ErrorCode::Success ||
          report.MakeReady(ReportState::ReadyAsync) != ErrorCode::Success)
        return false;
    }
    return true;
  }

  Platform::Testing::TempSystemRoot root;
  Velqa::Telemetry::InitConfig config = Velqa::Telemetry::Testing::DevelLibraryConfig();
  std::string bytes;
  std::string sha256;
  bool started = false;
};

// Set in main before any benchmark runs; every benchmark reaches the shared machine through it.
Machine* g_machine = nullptr;

// A fake that accepts every event and asks for the benchmark file's upload.
void Accept(DataCollectionFake& service) {
  // Points the library's Devel endpoint at this fake, so each benchmark talks to the fake it
  // created.
  Velqa::GetConfigStorage().Set("Telemetry.DcsUrl.Devel", service.EventsUrl());
  // The answer names the benchmark file's hash, and the fake then asks for that file to be
  // uploaded.
  service.AnswerEvent(200, service.AcceptingAnswer({g_machine->sha256}));
}

void BM_SubmitPass(benchmark::State& state, std::int64_t reports) {
  if (!g_machine->started) return state.SkipWithError("the library did not start");
  // One fake per run, so its Events and Uploads count only this run's traffic.
  DataCollectionFake service;
  Accept(service);
  // Submit is called directly on the started library's server, not through its timer.
  Velqa::Telemetry::TelemetryServer& server = Velqa::Telemetry::State().core.load()->Server();
  for (auto _ : state) {
    // Making reports and counting what is left are paused, so only Submit is timed.
    state.PauseTiming();
    const bool made = g_machine->MakeWaitingReports(reports);
    state.ResumeTiming();
    if (!made) return state.SkipWithError("the reports could not be made");
    server.Submit();
    state.PauseTiming();
    const std::size_t left = g_machine->WaitingReports();
    state.ResumeTiming();
    if (left != 0) return state.SkipWithError("reports were left waiting");
  }
  // A refusal by policy also empties the folder: only the fake tells that all were sent.
  const auto sent = static_cast<std::size_t>(state.iterations() * reports);
  if (service.Events().size() != sent || service.Uploads().size() != sent)
    return state.SkipWithError("not every report reached the fake");
  state.SetItemsProcessed(state.iterations() * reports);
}

// libcurl write callback: appends the chunk and returns its full length; a shorter return would
// make libcurl fail the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

struct Cursor {
  const std::string* bytes;
  std::size_t at = 0;
};

// libcurl read callback: copies at most the buffer's size, starting from the cursor. With
// 16,384-byte buffers, the 65,536-byte file takes four calls, and the fifth returns 0, which ends
// the upload.
std::size_t ReadCursor(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* cursor = static_cast<Cursor*>(data);
  const std::size_t length = std::min(size * count, cursor->bytes->size() - cursor->at);
  std::memcpy(buffer, cursor->bytes->data() + cursor->at, length);
  cursor->at += length;
  return length;
}

// The single part's URL of the answer's one file.
std::string UploadUrlOf(const std::string& answer) {
  const std::string marker = R"("url":")";
  const std::size_t at = answer.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  const std::size_t end = answer.find('"', start);
  return end == std::string::npos ? std::string() : answer.substr(start, end - start);
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends each line in order; the returned pointer frees the whole list.
std::unique_ptr<curl_slist, SlistFree> Headers(std::initializer_list<std::string> lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  return std::unique_ptr<curl_slist, SlistFree>(list);
}

void BM_DirectLibcurl(benchmark::State& state, std::int64_t reports) {
  if (!g_machine->started) return state.SkipWithError("the library did not start");
  DataCollectionFake service;
  Accept(service);
  // The event the protocol sends for one of the reports.
  Velqa::Telemetry::DcsSubmission submission;
  // Field values match those MakeWaitingReports gives each report, so the body is the event the
  // protocol sends for them.
  submission.category = 5;
  submission.subcategory = 1;
  submission.clientType = Velqa::Telemetry::ClientType(1);
  Velqa::Telemetry::DcsFile file;
  file.sha256 = g_machine->sha256;
  file.size = kFileBytes;
  file.name = kFileName;
  file.type = static_cast<std::int32_t>(DataType::Generic);
  submission.files.push_back(file);
  // Built once; every report in the loop posts the same event.
  const std::string event = Velqa::Telemetry::BuildEventJson(submission);
  const std::string eventsUrl = service.EventsUrl();
  const auto eventHeaders = Headers({"X-VELQA-APIKEY: dcs-key", "Content-Type: application/json"});
  // A fixed Content-Length plus an empty Transfer-Encoding: libcurl drops a header given with no
  // value, so the upload is not sent chunked.
  const auto uploadHeaders = Headers({"Content-Type: application/binary",
                                      "Content-Length: " + std::to_string(kFileBytes), "Transfer-Encoding:"});
  // One easy handle for the whole run; curl_easy_reset clears its options but keeps its open
  // connections, so later requests can reuse them.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string answer;
  std::string discarded;
  long status = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < reports; ++i) {
      answer.clear();
      curl_easy_reset(curl.get());
      curl_easy_setopt(curl.get(), CURLOPT_URL, eventsUrl.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, eventHeaders.get());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, event.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(event.size()));
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
      curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
      // NOSIGNAL keeps libcurl from using signals.
      curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
      // The event must answer exactly 200; the upload below accepts any 2xx status.
      if (curl_easy_perform(curl.get()) != CURLE_OK ||
          curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return state.SkipWithError("an event failed");
      // The upload goes to whatever URL the fake's answer names.
      const std::string uploadUrl = UploadUrlOf(answer);

      // A fresh cursor for each report starts reading the file from its first byte.
      Cursor cursor{&g_machine->bytes};
      // Upload replies are collected and ignored.
      discarded.clear();
      curl_easy_reset(curl.get());
      curl_easy_setopt(curl.get(), CURLOPT_URL, uploadUrl.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, uploadHeaders.get());
      curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &ReadCursor);
      curl_easy_setopt(curl.get(), CURLOPT_READDATA, &cursor);
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
      curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &discarded);
      curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
      if (curl_easy_perform(curl.get()) != CURLE_OK ||
          curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299)
        return state.SkipWithError("an upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * reports);
}

// BENCHMARK_CAPTURE names these BM_SubmitPass/10, BM_DirectLibcurl/10 and so on, the names main
// looks up.
BENCHMARK_CAPTURE(BM_SubmitPass, 10, 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectLibcurl, 10, 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SubmitPass, 100, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectLibcurl, 100, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SubmitPass, 500, 500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectLibcurl, 500, 500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built after flag parsing and kept on main's stack to the end, so the library is started once
  // for all six runs and stopped when main returns.
  Machine machine;
  g_machine = &machine;
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const int reports : {10, 100, 500}) {
    const std::string count = std::to_string(reports);
    const double pass = reporter.Time("BM_SubmitPass/" + count);
    const double direct = reporter.Time("BM_DirectLibcurl/" + count);
    if (pass <= 0 || direct <= 0) continue;
    // Times are milliseconds per iteration.
    std::printf("Submit pass of %d reports: %.0f reports/s vs %.0f reports/s through libcurl, ratio %.2f\n", reports,
                reports / (pass / 1000), reports / (direct / 1000), pass / direct);
  }
  benchmark::Shutdown();
  return 0;
}
