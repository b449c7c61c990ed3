#pragma once
// One archive written through libarchive into a file or a memory buffer: GNU
// tar compressed as a whole with zstd (format 1), or 7-Zip (any other format).
// The writer keeps one status; after a failed set-up step or header every later
// operation only logs and fails.

#include <archive.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Telemetry {

// The archive goes to this file; a FileSource serves one archive.
struct FileSource {
  explicit FileSource(std::wstring filePath = {}) : path(std::move(filePath)) {}
  std::wstring path;
  HANDLE file = nullptr;  // null: not opened yet; INVALID_HANDLE_VALUE once closed
};

// The archive bytes are appended here; a final marker of -1 asks the stage that
// adds the last entry to complete the archive.
struct BufferSource {
  std::vector<std::uint8_t> buffer;
  std::int32_t final = 0;
};

// Where an archive goes; the transfer's DataSource is another thing.
using ArchiveDestination = std::variant<std::monostate, FileSource, BufferSource>;

inline constexpr int kArchiveFormatTarZstd = 1;
inline constexpr int kArchiveFormat7Zip = 0;

class ArchiveWriter {
 public:
  ArchiveWriter(std::shared_ptr<ArchiveDestination> source, int format);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // A regular file (mode 0100644) named `path`, modified now, of `size` bytes.
  void WriteHeader(const std::string& path, std::int64_t size);
  // libarchive's result, or 0 when the writer has failed.
  la_ssize_t WriteData(const void* bytes, std::size_t length);
  // Ends the archive: its end, the last block and the close of the destination.
  void Finish();
  // Marks the archive failed, so that releasing it writes no end.
  void Fail();
  int Status() const { return m_status; }

 private:
  static int OnOpen(archive* handle, void* client);
  static la_ssize_t OnWrite(archive* handle, void* client, const void* buffer, std::size_t length);
  static int OnClose(archive* handle, void* client);

  std::shared_ptr<archive> m_archive;
  std::shared_ptr<ArchiveDestination> m_source;
  int m_status = ARCHIVE_FATAL;
  int m_format;
  bool m_abandoned = false;  // Fail() was called
};

}  // namespace Velqa::Telemetry
