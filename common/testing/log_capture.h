#pragma once
// Collects what the logging front-end writes while it lives, from any thread.
// Construct it before the threads that log start and destroy it after they end.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace Logging::Testing {

class LogCapture {
 public:
  struct Line {
    LogSeverity level;
    std::string category;
    std::string message;
  };

  LogCapture() { SetLogCallbacks(this, &Write, &IsEnabled, nullptr); }
  ~LogCapture() { SetLogCallbacks(nullptr, nullptr, nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  void Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }

  size_t Count(std::string_view containing) const {
    std::lock_guard lock(m_mutex);
    return std::count_if(m_lines.begin(), m_lines.end(),
                         [&](const Line& line) { return line.message.find(containing) != std::string::npos; });
  }

 private:
  static void Write(void* context, LogSeverity level, const char*, const char* category, const char* message) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->m_mutex);
    self->m_lines.push_back({level, category, message});
  }
  static bool IsEnabled(void*, LogSeverity, const char*, const char*) { return true; }

  mutable std::mutex m_mutex;
  std::vector<Line> m_lines;
};

}  // namespace Logging::Testing
