#include "modules/support/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <json/writer.h>

#include "modules/support/files.h"
#include "platform/core/system_root.h"

namespace Standin {
namespace {

// A journal the module appended to before: its file stays open while the file
// found under its path is the same one, so a line costs one look and one write.
struct OpenJournal {
  std::string host;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Lines written while the module's statics are torn down take the platform's way.
bool g_journalsAlive = false;

class OpenJournals {
 public:
  OpenJournals() { g_journalsAlive = true; }
  ~OpenJournals() {
    g_journalsAlive = false;
    for (auto& [folder, journal] : m_journals) ::close(journal.fd);
  }
  // Appends through the file kept open; false when there is none, it was
  // replaced or removed since, or nothing of the line could be written.
  bool Append(const std::wstring& folder, const std::string& text) {
    if (!g_journalsAlive) return false;
    const auto found = m_journals.find(folder);
    if (found == m_journals.end()) return false;
    OpenJournal& journal = found->second;
    struct stat now {};
    std::size_t done = 0;
    if (::stat(journal.host.c_str(), &now) == 0 && now.st_dev == journal.device && now.st_ino == journal.inode) {
      while (done < text.size()) {
        const ssize_t written = ::write(journal.fd, text.data() + done, text.size() - done);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
      }
      // A line cut part-way is not written again.
      if (done > 0) return true;
    }
    ::close(journal.fd);
    m_journals.erase(found);
    return false;
  }
  // Keeps the journal just appended to through the platform open.
  void Keep(const std::wstring& folder, const std::wstring& file) {
    if (!g_journalsAlive) return;
    std::filesystem::path host;
    if (!Platform::ToHostPath(file, host)) return;
    const int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return;
    }
    m_journals[folder] = {host.native(), fd, opened.st_dev, opened.st_ino};
  }

 private:
  std::map<std::wstring, OpenJournal> m_journals;
};

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void AppendJournal(const std::wstring& folder, const Json::Value& line) noexcept {
  static std::mutex lock;
  static OpenJournals journals;
  try {
    const std::string text = CompactJson(line) + "\n";
    std::lock_guard guard(lock);
    if (journals.Append(folder, text)) return;
    const std::wstring journal = Join(folder, L"journal.jsonl");
    // The folder is made only when the append finds none.
    if (AppendToFile(journal, text) || (!FolderExists(folder) && CreateFolders(folder) && AppendToFile(journal, text)))
      journals.Keep(folder, journal);
  } catch (...) {
  }
}

}  // namespace Standin
