#pragma once
// Collects the front-end's messages while it lives (it installs the process-wide
// log callbacks, so one at a time).

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace Velqa::Testing {

class LogCapture {
 public:
  struct Entry {
    Logging::LogSeverity level;
    std::string message;
  };

  LogCapture() { Logging::SetLogCallbacks(this, Write, Enabled, {}); }
  ~LogCapture() { Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> Entries() const {
    std::lock_guard lock(m_lock);
    return m_entries;
  }
  // How many messages contain the text.
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(m_lock);
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
      return entry.message.find(text) != std::string::npos;
    }));
  }
  bool Empty() const {
    std::lock_guard lock(m_lock);
    return m_entries.empty();
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_entries.clear();
  }

 private:
  static void Write(void* context, Logging::LogSeverity level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->m_lock);
    self->m_entries.push_back({level, message});
  }
  static bool Enabled(void*, Logging::LogSeverity, const char*, const char*) { return true; }

  mutable std::mutex m_lock;
  std::vector<Entry> m_entries;
};

}  // namespace Velqa::Testing
