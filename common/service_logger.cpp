/*
 * Sets up spdlog for the service: a main rotating file logger that becomes spdlog's default, plus
 * a debug logger writing to a ".debug" file beside it while the configured level is Debug. The
 * ServiceLogger constructor fixes the log path and creates both. ApplyLogLevel later adjusts
 * levels and adds or drops the debug logger, and RecreateServiceLoggers swaps in new loggers under
 * alternate names. Writers look loggers up by the current names on every call, so they follow a
 * swap. A name set of 0 means no ServiceLogger exists, and the level and recreation code then
 * skips logger work.
 */
#include "common/service_logger.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/product_settings.h"
#include "common/wardel_value_setter.h"
#include "platform/core/handles.h"
#include "platform/core/system_root.h"

namespace fs = std::filesystem;
namespace level = spdlog::level;

namespace Velqa {
namespace {

constexpr std::size_t kRotatedFiles = 5;

// The logger names alternate on each re-creation; 0 until a ServiceLogger exists.
std::atomic<int> g_nameSet{0};
// Each logger has two names because spdlog registers loggers by name and refuses a second logger
// with a name still in use; a replacement therefore registers under the other name.
const std::string kMainNames[] = {"ServiceLogger", "ServiceLoggerNew"};
const std::string kDebugNames[] = {"ServiceLoggerDebug", "ServiceLoggerDebugNew"};
std::wstring g_logPath;  // fixed at construction
std::mutex g_recreateLock;

// Name sets 0 and 1 both select the first name and 2 selects the second, so lookups made before
// construction use the first names.
const std::string& MainName() { return kMainNames[g_nameSet.load() == 2 ? 1 : 0]; }
const std::string& DebugName() { return kDebugNames[g_nameSet.load() == 2 ? 1 : 0]; }

level::level_enum LevelOf(Logging::LogSeverity severity) {
  switch (severity) {
    case Logging::LogSeverity::Information: return level::info;
    case Logging::LogSeverity::Warning: return level::warn;
    case Logging::LogSeverity::Error: return level::err;
    case Logging::LogSeverity::Critical: return level::critical;
    // Debug and any unknown value map to debug; Log filters unknown severities before calling
    // this, but ServiceLogWrite does not.
    default: return level::debug;
  }
}

void WarnThroughDefault(const std::string& text) {
  if (auto logger = spdlog::default_logger()) logger->warn(text);
}

std::shared_ptr<spdlog::logger> CreateFileLogger(const std::string& name, const std::wstring& path) {
  fs::path host;
  if (!Platform::ToHostPath(path, host))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), "Invalid log file path");
  const std::int32_t maxSize = GetLogMaxFileSizeSetting();
  // A negative LogMaxFileSize throws; any other value is passed on unchanged as the size limit,
  // with five rotated files kept.
  if (maxSize < 0) throw std::invalid_argument(fmt::format("Invalid LogMaxFileSize: {}", maxSize));
  // Refuses 0 itself; an existing file is continued, not rotated.
  return spdlog::rotating_logger_mt(name, host.string(), static_cast<std::size_t>(maxSize), kRotatedFiles, false);
}

void CreateDebugServiceLogger() {
  // The debug logger exists only when the setting parses to Debug; an unknown name falls back to
  // info and so creates none.
  if (ParseLogLevel(GetLogLevelSetting(), level::info) > level::debug) return;
  CreateFileLogger(DebugName(), GetDebugLogPath(g_logPath))->set_level(level::debug);
}

void CreateServiceLogger() {
  auto logger = CreateFileLogger(MainName(), g_logPath);
  // The main logger never goes below info. Debug in the setting gives info here, with debug text
  // going only to the debug file, and an unknown name also gives info.
  logger->set_level(std::max(ParseLogLevel(GetLogLevelSetting(), level::debug), level::info));
  // The new logger becomes the default first, so a warning about an unknown level name raised
  // while creating the debug logger goes through it.
  spdlog::set_default_logger(std::move(logger));
  CreateDebugServiceLogger();
}

std::string FrontEndText(const char* module, const char* category, const char* message) {
  // For module "Engine", category "Scan" and message "done" on thread 42 this gives "[Engine]
  // [thread id: 42] [Scan] done"; an empty or null category adds no brackets.
  std::string text = fmt::format("[{}] [thread id: {}] ", module ? module : "", GetCurrentThreadId());
  if (category && *category) text += fmt::format("[{}] ", category);
  return text += message ? message : "";
}

}  // namespace

ServiceLogger::ServiceLogger(const std::wstring& fileName) {
  // An empty file name falls back to "Tarvex.log" in the data "logs" folder.
  const std::wstring path = JoinPath(GetDataDirectory(L"logs"), fileName.empty() ? L"Tarvex.log" : fileName);
  const auto slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  fs::path hostFolder;
  // The folder is created only when it maps to a host path and does not exist yet;
  // CreateElevatedDirectory is called on it either way.
  if (!folder.empty() && Platform::ToHostPath(folder, hostFolder) && !fs::exists(hostFolder))
    fs::create_directories(hostFolder);
  CreateElevatedDirectory(folder);

  {
    // The lock keeps RecreateServiceLoggers from running between the setting of the path, the name
    // set and the loggers.
    std::lock_guard lock(g_recreateLock);
    g_logPath = path;
    g_nameSet = 1;
    CreateServiceLogger();
  }
  // spdlog::set_formatter applies to every registered logger and, through the registry, to loggers
  // created later, such as those of a recreation. Lines carry local time and end in CRLF.
  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %X.%e] [%l] %v", spdlog::pattern_time_type::local, "\r\n"));
  // A flush interval of 0 or less leaves periodic flushing off.
  if (const std::int32_t interval = GetLogFlushIntervalSetting(); interval > 0)
    spdlog::flush_every(std::chrono::seconds(interval));
  // An unknown flush level name flushes on warnings and above; an empty one leaves flush_on
  // unchanged.
  if (const std::string flushLevel = GetConfigStorage().Get("LogFlushLevel", "Information"); !flushLevel.empty())
    spdlog::flush_on(ParseLogLevel(flushLevel, level::warn));
}

ServiceLogger::~ServiceLogger() { FlushServiceLoggers(); }

void ServiceLogger::Log(Logging::LogSeverity severity, const std::string& text) {
  if (text.empty()) return;
  const auto debug = spdlog::get(DebugName());
  const auto number = static_cast<std::int32_t>(severity);
  // Debug text goes only to the debug logger and is dropped when that logger does not exist.
  if (severity == Logging::LogSeverity::Debug) {
    if (debug) debug->log(level::debug, spdlog::string_view_t(text));
    return;
  }
  const auto main = spdlog::default_logger();
  // Only numbers 1 to 4 are written; any other non-Debug value is replaced in both logs by a
  // warning that names the number.
  if (number < 1 || number > 4) {
    if (main) main->warn("Unknown log severity: {}", number);
    if (debug) debug->log(level::warn, spdlog::string_view_t("Unknown log severity: " + std::to_string(number)));
    return;
  }
  if (main) main->log(LevelOf(severity), spdlog::string_view_t(text));
  if (debug) debug->log(LevelOf(severity), spdlog::string_view_t(text));
}

void ServiceLogWrite(void* context, Logging::LogSeverity severity, const char* module, const char* category,
                     const char* message) {
  if (!context) return;
  const auto lvl = LevelOf(severity);
  auto main = spdlog::default_logger();
  auto debug = spdlog::get(DebugName());
  // Loggers that would discard this level are released first, so the front-end text is formatted
  // only when at least one logger writes it.
  if (main && !main->should_log(lvl)) main.reset();
  if (debug && !debug->should_log(lvl)) debug.reset();
  if (!main && !debug) return;
  const std::string text = FrontEndText(module, category, message);
  if (main) main->log(lvl, spdlog::string_view_t(text));
  if (debug) debug->log(lvl, spdlog::string_view_t(text));
}

// Because the function is noexcept, any failure in the lookups is caught and reported as disabled.
bool ServiceLogIsEnabled(void* context, Logging::LogSeverity severity, const char*, const char*) noexcept {
  if (!context) return false;
  try {
    const auto lvl = LevelOf(severity);
    if (const auto main = spdlog::default_logger(); main && main->should_log(lvl)) return true;
    const auto debug = spdlog::get(DebugName());
    return debug && debug->should_log(lvl);
  } catch (...) {
    return false;
  }
}

void FlushServiceLoggers() {
  if (const auto main = spdlog::default_logger()) main->flush();
  if (const auto debug = spdlog::get(DebugName())) debug->flush();
}

void ApplyLogLevel() {
  const std::string name = GetLogLevelSetting();
  // Without a ServiceLogger in this process there is no service log to adjust.
  if (g_nameSet.load() != 0) {
    // The same clamp as at creation keeps the main logger at info or above.
    if (const auto main = spdlog::default_logger())
      main->set_level(std::max(ParseLogLevel(name, level::debug), level::info));
    // Information or any higher level, and any unknown name, flushes and drops the debug logger;
    // Debug creates it when it is missing.
    if (ParseLogLevel(name, level::info) >= level::info) {
      if (const auto debug = spdlog::get(DebugName())) debug->flush();
      spdlog::drop(DebugName());
    } else if (!spdlog::get(DebugName())) {
      CreateDebugServiceLogger();
    }
  }
  // The Wardel option is set even without a ServiceLogger, with 1 for an unknown name.
  if (const auto wardel = Tarvex::DiObjects::Get<IWardelValueSetter>())
    wardel->SetValue(kWardelLogLevelOption, ParseWardelLogLevel(name, 1));
}

void RecreateServiceLoggers() {
  std::lock_guard lock(g_recreateLock);
  const int current = g_nameSet.load();
  if (current == 0) return;
  const auto oldMain = spdlog::default_logger();
  const auto oldDebug = spdlog::get(DebugName());
  const std::string oldMainName = MainName();
  const std::string oldDebugName = DebugName();
  // Switching to the other name set lets the new loggers register while the old ones are still
  // registered and possibly in use.
  g_nameSet = current == 1 ? 2 : 1;
  try {
    CreateServiceLogger();
  } catch (...) {
    // Keep writing through the loggers that work.
    spdlog::drop(MainName());
    spdlog::drop(DebugName());
    // The name set and the default logger go back to the old loggers before the rethrow, so
    // writers keep finding them.
    g_nameSet = current;
    spdlog::set_default_logger(oldMain);
    throw;
  }
  // The old loggers are flushed and dropped only after the new ones exist; drop removes the
  // registry entry, and callers still holding a pointer keep a working logger.
  if (oldMain) {
    oldMain->flush();
    spdlog::drop(oldMainName);
  }
  if (oldDebug) {
    oldDebug->flush();
    spdlog::drop(oldDebugName);
  }
}

spdlog::level::level_enum ParseLogLevel(const std::string& name, spdlog::level::level_enum defaultLevel) {
  static const std::map<std::string, level::level_enum> levels = {
      {"Debug", level::debug}, {"Information", level::info},   {"Warning", level::warn},
      {"Error", level::err},   {"FatalError", level::critical}, {"Off", level::off}};
  // Names must match exactly; "debug" or "Info" is unknown, logs a warning through the default
  // logger and returns the given default.
  if (const auto it = levels.find(name); it != levels.end()) return it->second;
  WarnThroughDefault("Can't recognise " + name + " as logging level");
  return defaultLevel;
}

std::uint32_t ParseWardelLogLevel(const std::string& name, std::uint32_t defaultLevel) {
  // Wardel levels are coarser: Information and Warning both map to 2, and Error and FatalError
  // both map to 1.
  static const std::map<std::string, std::uint32_t> levels = {{"Debug", 3}, {"Information", 2}, {"Warning", 2},
                                                              {"Error", 1}, {"FatalError", 1},  {"Off", 0}};
  if (const auto it = levels.find(name); it != levels.end()) return it->second;
  WarnThroughDefault("Can't recognize " + name + " as a valid Wardel logging level");
  return defaultLevel;
}

std::wstring GetDebugLogPath(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
  const std::wstring name = path.substr(nameStart);
  const auto dot = name.rfind(L'.');
  // A leading dot (".log") or the name ".." counts as no extension. For example,
  // "C:\logs\Tarvex.log" gives "C:\logs\Tarvex.debug.log" and "logs\trace" gives
  // "logs\trace.debug".
  const bool hasExtension = dot != std::wstring::npos && dot != 0 && name != L"..";
  const std::wstring stem = hasExtension ? name.substr(0, dot) : name;
  const std::wstring extension = hasExtension ? name.substr(dot) : std::wstring();
  return path.substr(0, nameStart) + stem + L".debug" + extension;
}

// The value is in seconds, as passed to flush_every.
std::int32_t GetLogFlushIntervalSetting() { return GetConfigStorage().Get("LogFlushInterval", std::int32_t{10}); }

// The value is passed to spdlog as the byte limit per file, so the default is 5 * 1024 * 1024
// bytes.
std::int32_t GetLogMaxFileSizeSetting() { return GetConfigStorage().Get("LogMaxFileSize", std::int32_t{5242880}); }

}  // namespace Velqa
