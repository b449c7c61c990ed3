#pragma once
// The logging front-end: decides whether a message is wanted, builds its text
// and hands it to the process-wide callbacks that the process entry installs.
// Without callbacks every log call does nothing. No log call throws.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace Logging {

enum class LogSeverity : std::int32_t { Debug = 0, Information = 1, Warning = 2, Error = 3, Critical = 4 };

// Texts are NUL-terminated UTF-8.
using WriteCallback = void (*)(void* context, LogSeverity level, const char* module, const char* category,
                               const char* message);
// Must not throw.
using IsEnabledCallback = bool (*)(void* context, LogSeverity level, const char* module, const char* category);

// Written only while no other thread logs: once before the program's threads
// start, and once (with nulls and an empty flush) after they have ended.
void SetLogCallbacks(void* context, WriteCallback write, IsEnabledCallback isEnabled, std::function<void()> flush);

// A copy of the process-wide callbacks for components that keep their own.
struct LogCallbacksV2 {
  void* writeContext;
  WriteCallback write;
  void* isEnabledContext;
  IsEnabledCallback isEnabled;
};
LogCallbacksV2 GetLogCallbacksV2();

// Calls the installed flush function, if any.
void Flush();

// One static logger per source file: its module and category.
class Logger {
 public:
  explicit Logger(const char* module, const char* category = "")
      : m_module(module ? module : ""), m_category(category ? category : "") {}

  const std::string& Module() const { return m_module; }
  const std::string& Category() const { return m_category; }

  // Only after IsEnabled answered true; exceptions of the write callback are dropped.
  void Write(LogSeverity level, const char* message) const noexcept;

 private:
  std::string m_module;
  std::string m_category;
};

bool IsEnabled(const Logger& logger, LogSeverity level) noexcept;

// The callable handed to components that report through a callback of their own.
// Critical is written as Error; a value outside Debug..Critical writes nothing.
using LogFunction = void (*)(LogSeverity severity, const char* text);
void WriteThrough(const Logger& logger, LogSeverity severity, const char* text) noexcept;
// A capture-less LogFunction bound to a static logger: `LogFunctionOf<g_logger>`.
template <const Logger& logger>
void LogFunctionOf(LogSeverity severity, const char* text) {
  WriteThrough(logger, severity, text);
}

namespace Detail {

// A wide argument, written as UTF-8 when (and only when) it is formatted.
struct WideArg {
  std::wstring_view text;
};

template <typename T>
decltype(auto) Wrap(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view>) {
    return WideArg{value};
  } else if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
    // Tested through a pointer: a wide array is never null, and testing it warns.
    const wchar_t* const text = value;
    return WideArg{text ? std::wstring_view(text) : std::wstring_view()};
  } else {
    return (value);
  }
}

std::string Utf8Of(std::wstring_view text);
void WriteFormatted(const Logger& logger, LogSeverity level, std::string_view format, fmt::format_args args) noexcept;

}  // namespace Detail

// Formats only when the message is wanted; a failing format writes the raw format text.
template <typename... Args>
void Log(const Logger& logger, LogSeverity level, std::string_view format, const Args&... args) {
  if (!IsEnabled(logger, level)) return;
  Detail::WriteFormatted(logger, level, format, fmt::make_format_args(Detail::Wrap(args)...));
}

void Log(const Logger& logger, LogSeverity level, const char* text) noexcept;
void Log(const Logger& logger, LogSeverity level, const std::string& text) noexcept;

template <typename... Args>
void LogDebug(const Logger& logger, std::string_view format, const Args&... args) {
  Log(logger, LogSeverity::Debug, format, args...);
}

template <typename... Args>
void LogWarning(const Logger& logger, std::string_view format, const Args&... args) {
  Log(logger, LogSeverity::Warning, format, args...);
}

void LogWarning(const Logger& logger, const char* text) noexcept;
void LogWarning(const Logger& logger, const std::string& text) noexcept;

template <typename... Args>
void LogError(const Logger& logger, std::string_view format, const Args&... args) {
  Log(logger, LogSeverity::Error, format, args...);
}

void LogError(const Logger& logger, const char* text) noexcept;
void LogError(const Logger& logger, const std::string& text) noexcept;

}  // namespace Logging

template <>
struct fmt::formatter<Logging::Detail::WideArg> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const Logging::Detail::WideArg& arg, Context& ctx) const {
    const std::string utf8 = Logging::Detail::Utf8Of(arg.text);
    return fmt::formatter<std::string_view>::format(utf8, ctx);
  }
};
