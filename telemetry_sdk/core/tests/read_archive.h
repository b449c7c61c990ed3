#pragma once
// Reads an archive back with libarchive, for tests of what the library archives.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Velqa::Telemetry::Testing {

struct ArchivedEntry {
  std::string name;
  std::string data;
  mode_t mode = 0;
  std::time_t modified = 0;
};

// The entries, or nothing when the bytes are no archive; `format` gets libarchive's name of it.
inline std::vector<ArchivedEntry> ReadArchive(const std::vector<std::uint8_t>& bytes, std::string* format = nullptr) {
  std::vector<ArchivedEntry> entries;
  archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  if (archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      ArchivedEntry read{archive_entry_pathname(entry), {}, archive_entry_mode(entry), archive_entry_mtime(entry)};
      char buffer[4096];
      for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof buffer)) > 0;) read.data.append(buffer, n);
      entries.push_back(read);
      if (format) *format = archive_format_name(reader);
    }
  }
  archive_read_free(reader);
  return entries;
}

}  // namespace Velqa::Telemetry::Testing
