#include "cli/command_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cli/temp_directory.h"
#include "common/data_folders.h"
#include "common/json_storage.h"
#include "platform/core/file_stamp.h"
#include "platform/core/system_root.h"

namespace Velqa::Tarvex {
namespace {

constexpr const wchar_t* kFileName = L"TarvexCmd.log";
constexpr std::size_t kMaxFileSize = 2097152;
constexpr std::size_t kMaxFiles = 2;

struct CommandLogger {
  std::recursive_mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
};

// Lines may come until the process's last moment, after static destructors ran.
CommandLogger& Process() {
  static auto* process = new CommandLogger;
  return *process;
}

// Making the logger may log (a missing temporary directory, a data folder that
// cannot be made); those lines must not start making it again.
thread_local bool t_making = false;
// Reading "LogLevel" may log (a damaged settings file); those lines take the
// default threshold instead of reading it again.
thread_local bool t_readingLevel = false;

// Lines logged while this thread read "LogLevel" before the logger existed;
// the line that started the read writes them first.
thread_local std::vector<std::pair<int, std::string>> t_waiting;

spdlog::level::level_enum SpdLevel(int level) {
  return level == 0 ? spdlog::level::debug : level == 1 ? spdlog::level::info : spdlog::level::err;
}

int CommandLogLevel(Logging::LogSeverity severity) {
  static const std::map<Logging::LogSeverity, int> levels = {
      {Logging::LogSeverity::Debug, 0},   {Logging::LogSeverity::Information, 1}, {Logging::LogSeverity::Warning, 1},
      {Logging::LogSeverity::Error, 2},   {Logging::LogSeverity::Critical, 2},
  };
  const auto it = levels.find(severity);
  return it == levels.end() ? 1 : it->second;
}

}  // namespace

std::shared_ptr<spdlog::logger> CreateCommandLogger(const std::wstring& path) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(path, host)) return {};
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(host.string(), kMaxFileSize, kMaxFiles, false);
    auto logger = std::make_shared<spdlog::logger>("client_logger", std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S] [%l] %v",
                                                                      spdlog::pattern_time_type::local, "\r\n"));
    logger->set_level(spdlog::level::debug);
    return logger;
  } catch (const spdlog::spdlog_ex&) {
    return {};
  }
}

std::shared_ptr<spdlog::logger> GetCommandLogger() {
  CommandLogger& process = Process();
  std::lock_guard lock(process.mutex);
  // While this thread reads "LogLevel" the configuration store may still be in
  // its making, and the data folder is read from it: making the logger then
  // would wait for itself. The line waits instead (WriteCommandLog).
  if (process.logger || t_making || t_readingLevel) return process.logger;
  t_making = true;
  try {
    EnsureTempDirectory();
    process.logger = CreateCommandLogger(JoinPath(GetDataDirectory(L"logs"), kFileName));
    if (!process.logger) process.logger = CreateCommandLogger(JoinPath(TempDirectoryPath(), kFileName));
  } catch (const std::exception&) {
  }
  t_making = false;
  return process.logger;
}

void WriteCommandLog(void*, Logging::LogSeverity severity, const char*, const char*, const char* text) {
  try {
    const int level = CommandLogLevel(severity);
    if (!IsCommandLogLevelEnabled(level)) return;
    const auto logger = GetCommandLogger();
    if (!logger) {
      if (t_readingLevel) t_waiting.emplace_back(level, text ? text : "");
      return;
    }
    for (const auto& [waitingLevel, waitingText] : std::exchange(t_waiting, {}))
      logger->log(SpdLevel(waitingLevel), spdlog::string_view_t(waitingText));
    logger->log(SpdLevel(level), spdlog::string_view_t(text ? text : ""));
  } catch (const std::exception&) {
  }
}

bool IsCommandLogLevelEnabled(int level) {
  static const std::map<std::string, int> thresholds = {
      {"Debug", 0}, {"Information", 1}, {"Warning", 1}, {"Error", 2}};
  // The threshold stays until the configuration file changes: reading it takes
  // the machine-wide settings mutex. Never destroyed: lines come until the last moment.
  static auto* stored = new Platform::FileBackedValues<int>;
  if (t_readingLevel) return level >= 1;
  t_readingLevel = true;
  int threshold = 1;
  try {
    const auto read = [] {
      const auto it = thresholds.find(GetConfigStorage().Get("LogLevel", "Information"));
      return std::optional<int>(it == thresholds.end() ? 1 : it->second);
    };
    threshold = *stored->GetByWindowsPath(GetConfigStorage().FilePath(), read);
  } catch (...) {
    t_readingLevel = false;
    throw;
  }
  t_readingLevel = false;
  return level >= threshold;
}

}  // namespace Velqa::Tarvex
