/*
 * Writes a libarchive archive, either gnu tar with a zstd filter or 7zip, into a destination that
 * is a file on disk or an in-memory buffer. The constructor configures and opens the archive and
 * records each libarchive result in m_status. Callers then write a header and its data for each
 * entry, and Finish or the destructor releases the handle, which closes the archive through
 * OnClose. Once m_status leaves ARCHIVE_OK, or Fail marks the writer abandoned, header and data
 * writes refuse and the callbacks fail.
 */
#include "telemetry_sdk/core/archive_writer.h"

#include <archive_entry.h>

#include <ctime>
#include <exception>

#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

// Octal mode for a regular file that everyone can read and only its owner can write.
constexpr int kFileRegularReadWrite = 0100644;
// Block size in bytes for libarchive's output; the final block is left unpadded further down.
constexpr int kBlockSize = 10240;

}  // namespace

ArchiveWriter::ArchiveWriter(std::shared_ptr<ArchiveDestination> source, int format)
    : m_source(std::move(source)), m_format(format) {
  // A failed allocation leaves m_archive empty and returns before any format is set.
  archive* handle = archive_write_new();
  if (!handle) {
    LogMessage(L"[e] [Archive] [Init] Failed to allocate the archive");
    return;
  }
  // Owned with archive_write_free as the deleter, so Finish and the destructor free the archive by
  // resetting the pointer.
  m_archive.reset(handle, &archive_write_free);
  // Each step keeps its result; the first failure ends the set-up.
  auto step = [&](int result, const wchar_t* failure) {
    m_status = result;
    if (result != ARCHIVE_OK) LogMessage(failure, result);
    return result == ARCHIVE_OK;
  };
  // Tar with zstd is used only for kArchiveFormatTarZstd; any other format value gets 7zip.
  if (m_format == kArchiveFormatTarZstd) {
    if (!step(archive_write_set_format_gnutar(handle), L"[e] [Archive] [Init] Failed to set the zip format [%d]") ||
        !step(archive_write_add_filter_zstd(handle), L"[e] [Archive] [Init] Failed to add zstd filter [%d]"))
      return;
    // Unlike the other steps, this result is neither checked nor kept, and set-up goes on either
    // way.
    archive_write_set_filter_option(handle, "zstd", "compression-level", "9");
  } else {
    if (!step(archive_write_set_format_7zip(handle), L"[e] [Archive] [Init] Failed to set the 7zip format [%d]") ||
        !step(archive_write_set_format_option(handle, "7zip", "compression-level", "9"),
              L"[e] [Archive] [Init] Failed to set the compression level [%d]"))
      return;
  }
  // A last-block size of 1 stops libarchive from padding the final block out to full size.
  if (!step(archive_write_set_bytes_in_last_block(handle, 1),
            L"[e] [Archive] [Init] Failed to disable last block padding [%d]") ||
      !step(archive_write_set_bytes_per_block(handle, kBlockSize), L"[e] [Archive] [Init] Failed to set the block size [%d]"))
    return;
  // Passes this object as client data so the static callbacks reach the writer's state; OnOpen
  // runs during this call.
  step(archive_write_open(handle, this, &ArchiveWriter::OnOpen, &ArchiveWriter::OnWrite, &ArchiveWriter::OnClose),
       L"[e] [Archive] [Init] Failed to open the archive [%d]");
}

ArchiveWriter::~ArchiveWriter() { Finish(); }

void ArchiveWriter::WriteHeader(const std::string& path, std::int64_t size) {
  // Once m_status is not ARCHIVE_OK, no header is written. Otherwise the path, the current time,
  // the regular-file mode and the size go into one header, and its result becomes the new
  // m_status.
  if (m_status != ARCHIVE_OK) {
    LogMessage(L"[e] [Archive] [WriteHeader] Failed [%d]", m_status);
    return;
  }
  // Allocated for each call and freed at the end whatever happened, including after an exception.
  archive_entry* entry = archive_entry_new2(m_archive.get());
  if (!entry) {
    LogMessage(L"[e] [Archive] [WriteHeader] Failed to create new header [%d]", m_status);
    return;
  }
  try {
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    archive_entry_set_mode(entry, kFileRegularReadWrite);
    archive_entry_set_size(entry, size);
    m_status = archive_write_header(m_archive.get(), entry);
    if (m_status != ARCHIVE_OK) {
      const char* text = archive_error_string(m_archive.get());
      LogMessage(L"[e] [Archive] [WriteHeader] Failed to write the header, error %d: %S [%d]",
                 archive_errno(m_archive.get()), text ? text : "", m_status);
    }
  } catch (const std::exception& error) {
    LogMessage(L"[e] [Archive] [WriteHeader] Exception: %S", error.what());
  }
  archive_entry_free(entry);
}

la_ssize_t ArchiveWriter::WriteData(const void* bytes, std::size_t length) {
  // Returns 0 when it refuses. Otherwise it returns libarchive's byte count or a negative failure
  // value, which is not copied into m_status.
  if (m_status != ARCHIVE_OK) {
    LogMessage(L"[e] [Archive] [WriteData] Failed [%d]", m_status);
    return 0;
  }
  return archive_write_data(m_archive.get(), bytes, length);
}

// Freeing the handle with archive_write_free closes a still-open archive first, so its remaining
// output passes through OnWrite and OnClose.
void ArchiveWriter::Finish() { m_archive.reset(); }

// libarchive's own write-fail skips the close of its output stage and loses its
// block buffer, so the writer refuses by itself: later calls fail, and the
// release that still follows writes nothing to the destination.
void ArchiveWriter::Fail() {
  // OnWrite checks this flag to refuse writes, and OnClose checks it to skip logging the failure.
  m_abandoned = true;
  if (m_status == ARCHIVE_OK) m_status = ARCHIVE_FATAL;
}

int ArchiveWriter::OnOpen(archive*, void* client) {
  auto* writer = static_cast<ArchiveWriter*>(client);
  if (writer->m_status != ARCHIVE_OK) {
    LogMessage(L"[e] [Archive] [OnOpen] Failed [%d]", writer->m_status);
    return ARCHIVE_FATAL;
  }
  try {
    if (!writer->m_source) return ARCHIVE_FATAL;
    // A file destination is created or truncated here and opened for writing while others may read
    // it. A buffer destination needs no opening.
    if (auto* file = std::get_if<FileSource>(writer->m_source.get())) {
      if (file->file == INVALID_HANDLE_VALUE) return ARCHIVE_FATAL;  // used for an earlier archive
      if (file->path.empty()) {
        LogMessage(L"[e] [Archive] [OnOpen] No file source specified");
        return ARCHIVE_FATAL;
      }
      file->file = CreateFileW(file->path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file->file == INVALID_HANDLE_VALUE) {
        LogMessage(L"[e] [Archive] [OnOpen] Failed to create the archive [%lu] [%s]", GetLastError(),
                   file->path.c_str());
        return ARCHIVE_FATAL;
      }
      return ARCHIVE_OK;
    }
    if (std::holds_alternative<BufferSource>(*writer->m_source)) return ARCHIVE_OK;
    return ARCHIVE_FATAL;
  } catch (const std::exception& error) {
    LogMessage(L"[e] [Archive] [OnOpen] exception: %S", error.what());
    return ARCHIVE_FATAL;
  }
}

la_ssize_t ArchiveWriter::OnWrite(archive* handle, void* client, const void* buffer, std::size_t length) {
  auto* writer = static_cast<ArchiveWriter*>(client);
  // Checked before m_status so that an abandoned writer refuses without logging.
  if (writer->m_abandoned) return -1;
  if (writer->m_status != ARCHIVE_OK) {
    LogMessage(L"[e] [Archive] [OnWrite] Failed [%d] [length: %zu]", writer->m_status, length);
    return -1;
  }
  try {
    if (!writer->m_source) return -1;
    if (auto* file = std::get_if<FileSource>(writer->m_source.get())) {
      // A null or invalid handle is reported to libarchive as an invalid-handle error.
      if (!file->file || file->file == INVALID_HANDLE_VALUE) {
        archive_set_error(handle, ERROR_INVALID_HANDLE, "ArchiveWriter invalid file handle");
        return -1;
      }
      DWORD written = 0;
      // A short write counts as a failure, so libarchive is never handed a partial count.
      if (!WriteFile(file->file, buffer, static_cast<DWORD>(length), &written, nullptr) || written != length) {
        archive_set_error(handle, static_cast<int>(GetLastError()), "ArchiveWriter WriteFile error");
        return -1;
      }
      return static_cast<la_ssize_t>(length);
    }
    if (auto* memory = std::get_if<BufferSource>(writer->m_source.get())) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      // Each block is appended in order, so the buffer ends up holding the whole archive.
      memory->buffer.insert(memory->buffer.end(), bytes, bytes + length);
      return static_cast<la_ssize_t>(length);
    }
    return -1;
  } catch (const std::exception& error) {
    LogMessage(L"[e] [Archive] [OnWrite] exception: %S [length: %zu]", error.what(), length);
    return -1;
  }
}

int ArchiveWriter::OnClose(archive*, void* client) {
  auto* writer = static_cast<ArchiveWriter*>(client);
  // Only a file destination has anything to close; a buffer keeps its bytes.
  auto* file = writer->m_source ? std::get_if<FileSource>(writer->m_source.get()) : nullptr;
  // The file is closed on every way out, a failed archive's included; it stays on disk.
  auto closeFile = [file] {
    if (file && file->file && file->file != INVALID_HANDLE_VALUE) CloseHandle(file->file);
    // Leaves INVALID_HANDLE_VALUE behind, the value OnOpen refuses, so a file destination serves
    // only one archive.
    if (file) file->file = INVALID_HANDLE_VALUE;
  };
  // A failed or abandoned writer still closes its file but answers ARCHIVE_FATAL, and only a
  // writer that was not abandoned logs the failure.
  if (writer->m_status != ARCHIVE_OK) {
    if (!writer->m_abandoned) LogMessage(L"[e] [Archive] [OnClose] Failed [%d]", writer->m_status);
    closeFile();
    return ARCHIVE_FATAL;
  }
  try {
    if (!writer->m_source) return ARCHIVE_FATAL;
    if (file) {
      closeFile();
      return ARCHIVE_OK;
    }
    if (std::holds_alternative<BufferSource>(*writer->m_source)) return ARCHIVE_OK;
    return ARCHIVE_FATAL;
  } catch (const std::exception& error) {
    LogMessage(L"[e] [Archive] [OnClose] exception: %S", error.what());
    return ARCHIVE_FATAL;
  }
}

}  // namespace Velqa::Telemetry
