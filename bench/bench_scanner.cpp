// Files scanned per second by one on-demand scan session: "Start" to
// "ScanSessionFinished" over a tree of 2000 files of 4 KiB in 20 folders, through
// the scanner service, the stand-in module and the engine stand-ins (events to
// a counting sink). Beside it the same tree read plainly with the platform's
// file calls, and with the host's own. Prints the rates and their ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/di_objects.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_sdk_loader.h"
#include "fileprotection/scanner.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/files/find_file.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::CoreSdk;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / ".." / "bin"; }

// A machine with the engine stand-ins in C:\coresdk, a loader over them and the tree in C:\Tree.
struct Machine {
  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<CoreSdkLoader> loader;

  Machine() {
    const fs::path core = root.DriveC() / "coresdk";
    fs::create_directories(core / "temp-tvx");
    for (const auto& entry : fs::directory_iterator(BinFolder() / "coresdk"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), core / entry.path().filename());
    CoreSdkLoaderParameters parameters;
    parameters.logger = std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{});
    parameters.uniqueId = "0123456789abcdef0123456789abcdef01234567";
    loader = std::make_shared<CoreSdkLoader>(
        CoreSdkLoaderPaths{L"C:\\", L"C:\\coresdk", L"C:\\coresdk\\temp-tvx"}, std::move(parameters), nullptr);
    Velqa::Tarvex::DiObjects::Register<CoreSdkLoader>(loader);
    const std::string content(4096, 'q');
    for (int folder = 0; folder < kFolders; ++folder) {
      const fs::path dir = root.DriveC() / "Tree" / ("d" + std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < kFilesPerFolder; ++file)
        std::ofstream(dir / ("f" + std::to_string(file) + ".bin"), std::ios::binary) << content;
    }
  }
  ~Machine() { Velqa::Tarvex::DiObjects::Clear(); }
};

// Counts the events of a session and wakes the waiter at its end.
struct CountingSink {
  std::mutex lock;
  std::condition_variable finished;
  std::uint64_t events = 0;
  int sessions = 0;

  Messaging::EventSink Sink() {
    return [this](const std::string&, const std::string& name, const Json::Value&) {
      std::lock_guard guard(lock);
      ++events;
      if (name == "ScanSessionFinished") {
        ++sessions;
        finished.notify_all();
      }
      return 1;
    };
  }
};

void BM_ScanSession(benchmark::State& state) {
  Machine machine;
  CountingSink sink;
  Velqa::Tarvex::Scanner scanner(Velqa::FileOperations::FileOperationsTableV2{},
                                 Platform::ToWindowsPath(BinFolder()));
  scanner.SetEventCallback(sink.Sink());
  Json::Value start(Json::objectValue);
  start["instanceId"] = "1000";
  start["paths"].append("C:\\Tree");
  int done = 0;
  for (auto _ : state) {
    scanner.HandleMessage("Start", start, 0, false);
    std::unique_lock guard(sink.lock);
    ++done;
    if (!sink.finished.wait_for(guard, std::chrono::minutes(5), [&] { return sink.sessions >= done; })) {
      state.SkipWithError("the scan did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

std::size_t ReadTree(const std::wstring& folder) {
  std::size_t files = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  char buffer[4096];
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      files += ReadTree(path);
      continue;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read != 0) benchmark::DoNotOptimize(buffer);
    CloseHandle(file);
    ++files;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

void BM_PlainRead(benchmark::State& state) {
  Machine machine;
  for (auto _ : state)
    if (ReadTree(L"C:\\Tree") != kFiles) state.SkipWithError("the tree is incomplete");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same tree read with the host's own calls: what reading it costs at least.
std::size_t ReadHostTree(const fs::path& folder) {
  std::size_t files = 0;
  char buffer[4096];
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) {
      files += ReadHostTree(entry.path());
      continue;
    }
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer, sizeof buffer) > 0) benchmark::DoNotOptimize(buffer);
    ::close(fd);
    ++files;
  }
  return files;
}

void BM_HostRead(benchmark::State& state) {
  Machine machine;
  for (auto _ : state)
    if (ReadHostTree(machine.root.DriveC() / "Tree") != kFiles) state.SkipWithError("the tree is incomplete");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_HostRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The host's calls the platform cannot do without: a stat per listed entry (a
// listing returns sizes and times), and per open a stat of the descriptor
// (directories need their own flag) and two share-mode locks. What the
// platform's read costs at least while it keeps Windows' semantics.
std::size_t ReadHostTreeWithPlatformCalls(int parent, const char* name) {
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  DIR* listing = ::fdopendir(folder);
  std::size_t files = 0;
  char buffer[4096];
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    struct stat listed {};
    if (::fstatat(folder, entry->d_name, &listed, 0) != 0) continue;
    if (S_ISDIR(listed.st_mode)) {
      files += ReadHostTreeWithPlatformCalls(folder, entry->d_name);
      continue;
    }
    const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    ::fstat(fd, &opened);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1000;
    lock.l_len = 3;
    ::fcntl(fd, F_OFD_SETLK, &lock);
    lock.l_type = F_WRLCK;
    lock.l_start = 1003;
    ::fcntl(fd, F_OFD_GETLK, &lock);
    while (::read(fd, buffer, sizeof buffer) > 0) benchmark::DoNotOptimize(buffer);
    ::close(fd);
    ++files;
  }
  ::closedir(listing);
  return files;
}

void BM_HostReadWithPlatformCalls(benchmark::State& state) {
  Machine machine;
  for (auto _ : state)
    if (ReadHostTreeWithPlatformCalls(AT_FDCWD, (machine.root.DriveC() / "Tree").c_str()) != kFiles)
      state.SkipWithError("the tree is incomplete");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_HostReadWithPlatformCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double scan = reporter.Time("BM_ScanSession");
  const double read = reporter.Time("BM_PlainRead");
  const double host = reporter.Time("BM_HostRead");
  if (scan > 0 && read > 0) {
    // Times are per session in milliseconds.
    std::printf("Files per second: scan session %.0f, plain read %.0f, read/scan %.1f\n", kFiles * 1000.0 / scan,
                kFiles * 1000.0 / read, scan / read);
  }
  if (read > 0 && host > 0)
    std::printf("Plain read through the platform %.1f ms, with the host's open/read %.1f ms: ratio %.2f (goal <= 1.5)\n",
                read, host, read / host);
  if (const double floor = reporter.Time("BM_HostReadWithPlatformCalls"); read > 0 && host > 0 && floor > 0)
    std::printf("The host making the platform's calls %.1f ms: its ratio to the plain host read %.2f, the "
                "platform's to it %.2f\n",
                floor, floor / host, read / floor);
  benchmark::Shutdown();
  return 0;
}
