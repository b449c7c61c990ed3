#include "modules/support/journal.h"

#include <mutex>

#include <json/writer.h>

#include "modules/support/files.h"

namespace Standin {

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void AppendJournal(const std::wstring& folder, const Json::Value& line) noexcept {
  static std::mutex lock;
  try {
    const std::string text = CompactJson(line) + "\n";
    std::lock_guard guard(lock);
    const std::wstring journal = Join(folder, L"journal.jsonl");
    // The folder is made only when the append finds none.
    if (!AppendToFile(journal, text) && !FolderExists(folder) && CreateFolders(folder)) AppendToFile(journal, text);
  } catch (...) {
  }
}

}  // namespace Standin
