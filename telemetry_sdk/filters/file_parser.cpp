/*
 * Moves report data between one file or memory buffer and its callers in one of seven modes:
 * encrypted or plain writing, and plain, decrypting or anonymizing reading. The constructors
 * record the source and mode and call Open, which opens the handle or checks the buffer, reads the
 * trailing IV or detects the text encoding, optionally builds a stream chain, and fixes the block
 * size. ReadBlock and WriteBlock then move one block per call, transforming it and feeding the
 * running SHA-256. In stream mode, MemoryStreamBuffer and FileStreamBuffer sit under standard
 * streams held in m_main, with decrypting or encrypting stages kept alive in m_filterStreams.
 * Close must run last: it appends the IV for block-mode encrypted writes, flushes the stages
 * before the file streams, closes the handle and finalizes the digest.
 */
#include "telemetry_sdk/filters/file_parser.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/filters/anonymize_json_filter.h"

namespace Velqa::Telemetry {
namespace {

// Capacity ReadBlock reserves up front, so repeated calls with the same vector reuse its storage
// instead of growing it block by block.
constexpr std::size_t kBlockReserve = 11264;
// Size, in units of Char, of each FileStreamBuffer's working buffer; for char16_t the raw read
// buffer is twice as many bytes.
constexpr std::size_t kFileBufferUnits = 65536;

// Prints the Win32 error as zero-padded hex with its prefix, so an error of 5 prints as
// 0x00000005.
void LogFailure(const wchar_t* text, ErrorCode code, DWORD error) {
  LogMessage(L"[e] %s, ErrorCode %S, Win32 error %#010x", text, ErrorCodeName(code), error);
}

bool Contains(const std::vector<FilterKind>& kinds, FilterKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Bytes per code unit: UTF-32 gives 4 and UTF-16 gives 2, while UTF-8 and UtfDetect fall through
// to 1.
std::uint64_t CharacterWidth(std::int32_t encoding) {
  if (encoding == Utf16Le || encoding == Utf16Be) return 2;
  if (encoding == Utf32Le || encoding == Utf32Be) return 4;
  return 1;
}

// Wraps SetFilePointerEx with a signed 64-bit offset; an offset of 0 with FILE_CURRENT only
// queries the position, which ReadBlock relies on.
bool SetPointer(HANDLE file, std::int64_t offset, DWORD method, std::int64_t* position = nullptr) {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER now{};
  if (!SetFilePointerEx(file, distance, &now, method)) return false;
  if (position) *position = now.QuadPart;
  return true;
}

}  // namespace

// ---- MemoryStreamBuffer ----

template <typename Char>
void MemoryStreamBuffer<Char>::Reset(const Char* begin, std::size_t units) {
  // The get area needs non-const pointers; the range is only read, since overflow refuses every
  // write.
  auto* start = const_cast<Char*>(begin);
  this->setg(start, start, start + units);
}

template <typename Char>
void MemoryStreamBuffer<Char>::Seek(std::size_t unit) {
  // Clamps the target to the end of the range: in a 10-unit range, Seek(15) leaves the cursor at
  // unit 10, so the next read reports eof.
  this->setg(this->eback(), this->eback() + std::min<std::size_t>(unit, this->egptr() - this->eback()),
             this->egptr());
}

template <typename Char>
typename MemoryStreamBuffer<Char>::Traits::int_type MemoryStreamBuffer<Char>::pbackfail(typename Traits::int_type) {
  // sputbackc steps back by itself where that is allowed; what arrives here is refused.
  return Traits::eof();
}

template <typename Char>
typename MemoryStreamBuffer<Char>::Traits::int_type MemoryStreamBuffer<Char>::underflow() {
  // Since Reset makes the whole range the get area, the stream calls this only once the cursor
  // reaches egptr, where it returns eof; the in-range branch serves direct calls.
  return this->gptr() < this->egptr() ? Traits::to_int_type(*this->gptr()) : Traits::eof();
}

template <typename Char>
typename MemoryStreamBuffer<Char>::Traits::int_type MemoryStreamBuffer<Char>::uflow() {
  // Consumes one unit, or returns eof at the end without moving the cursor.
  if (this->gptr() >= this->egptr()) return Traits::eof();
  const auto unit = Traits::to_int_type(*this->gptr());
  this->gbump(1);
  return unit;
}

// The member definitions live only in this file, so only the char and char16_t buffers can be used
// elsewhere.
template class MemoryStreamBuffer<char>;
template class MemoryStreamBuffer<char16_t>;

// ---- FileStreamBuffer ----

template <typename Char>
FileStreamBuffer<Char>::FileStreamBuffer(HANDLE file, bool output) : m_file(file), m_output(output) {
  // The buffer is the put area for output and the decoded get area for input; an input buffer
  // starts with an empty get area, so its first read calls underflow.
  m_buffer.resize(kFileBufferUnits);
  if (m_output) this->setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

template <typename Char>
FileStreamBuffer<Char>::~FileStreamBuffer() {
  // The result of this final flush is lost, so callers that need it call Close first.
  Close();
}

template <typename Char>
bool FileStreamBuffer<Char>::Close() {
  // Input buffers hold nothing to write, so closing them always succeeds.
  return !m_output || FlushOut();
}

template <typename Char>
bool FileStreamBuffer<Char>::FlushOut() {
  // Units written into the put area since the last flush.
  const std::size_t units = static_cast<std::size_t>(this->pptr() - this->pbase());
  if (units == 0) return !m_failed;
  // The put area is reset before the failure check, so after one failed write later flushes
  // discard what was held and keep returning false instead of retrying.
  this->setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
  if (m_failed) return false;
  // The host is little-endian, so the units' bytes are already in file order.
  const DWORD bytes = static_cast<DWORD>(units * sizeof(Char));
  DWORD written = 0;
  // A short write counts as a failure too; m_failed then stays set for the life of the buffer.
  if (!WriteFile(m_file, m_buffer.data(), bytes, &written, nullptr) || written != bytes) m_failed = true;
  return !m_failed;
}

template <typename Char>
typename FileStreamBuffer<Char>::Traits::int_type FileStreamBuffer<Char>::overflow(
    typename Traits::int_type character) {
  if (!m_output) return Traits::eof();
  // Reached when the put area is full or a flush is asked for; the buffer is emptied first, so
  // there is always room for the one unit stored below.
  if (!FlushOut()) return Traits::eof();
  // An eof argument only asks for a flush; not_eof reports success without storing anything.
  if (Traits::eq_int_type(character, Traits::eof())) return Traits::not_eof(character);
  *this->pptr() = Traits::to_char_type(character);
  this->pbump(1);
  return character;
}

template <typename Char>
int FileStreamBuffer<Char>::sync() {
  // 0 means success and -1 failure, as std::basic_streambuf::sync expects; input buffers have
  // nothing to sync.
  return !m_output || FlushOut() ? 0 : -1;
}

template <typename Char>
typename FileStreamBuffer<Char>::Traits::int_type FileStreamBuffer<Char>::underflow() {
  if (m_output) return Traits::eof();
  if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
  // m_raw keeps its first m_rawHeld bytes across calls; resizing leaves them in place, and the new
  // read is appended after them.
  m_raw.resize(kFileBufferUnits * sizeof(Char));
  DWORD read = 0;
  // A failed read and end of file both end the stream; a byte still held at that point never forms
  // a unit.
  if (!ReadFile(m_file, m_raw.data() + m_rawHeld, static_cast<DWORD>(m_raw.size() - m_rawHeld), &read, nullptr) ||
      read == 0)
    return Traits::eof();
  const std::size_t total = m_rawHeld + read;
  // Only whole units are decoded. With char16_t, one held byte plus 5 read gives a total of 6 and
  // 3 units; with none held, 5 bytes give 2 units and one byte left over.
  const std::size_t units = total / sizeof(Char);
  // Happens only for char16_t when a single byte arrived: it is kept, and the read repeats until a
  // unit completes or the file ends.
  if (units == 0) {
    m_rawHeld = total;
    return underflow();
  }
  // The bytes are copied as they are, relying on the little-endian layout noted in FlushOut.
  std::memcpy(m_buffer.data(), m_raw.data(), units * sizeof(Char));
  m_rawHeld = total - units * sizeof(Char);
  // At most one byte can be left, since sizeof(char16_t) is 2, so moving it to the front of m_raw
  // is enough.
  if (m_rawHeld) m_raw[0] = m_raw[units * sizeof(Char)];
  this->setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + units);
  return Traits::to_int_type(*this->gptr());
}

template <typename Char>
typename FileStreamBuffer<Char>::Traits::int_type FileStreamBuffer<Char>::pbackfail(typename Traits::int_type) {
  // Stepping back before the loaded units is refused, as in MemoryStreamBuffer.
  return Traits::eof();
}

template class FileStreamBuffer<char>;
template class FileStreamBuffer<char16_t>;

// ---- FileParser ----

FileParser::FileParser(const std::wstring& path, FileParserMode mode, bool streams, std::int32_t encoding, bool sha256,
                       const std::vector<FilterKind>& kinds)
    : m_path(path), m_mode(mode), m_streams(streams) {
  // The encoding is recorded before Open, which may replace it through detection for plain and
  // anonymizing reads.
  SetEncoding(encoding);
  const auto value = static_cast<std::int32_t>(mode);
  // An empty path, or a mode value outside the checked range, leaves the parser unopened, and
  // IsOpen then reports false.
  if (!m_path.empty() && value >= 1 && value <= 9) {
    // The hash context must exist before Open, because the stages OpenStreams builds receive
    // &m_hash.
    EnableSha256Calculation(sha256);
    Open(kinds);
  }
}

FileParser::FileParser(std::vector<std::uint8_t>* vector, FileParserMode mode, const std::vector<FilterKind>& kinds)
    : m_mode(mode) {
  // A null vector is stored as it is; IsOpen then stays false.
  m_memory.vector = vector;
  // Starts as UTF-8; plain and anonymizing read modes may change it in Open through detection.
  SetEncoding(Utf8);
  if (vector && IsReadMode()) {
    m_streamBuffer.Reset(reinterpret_cast<const char*>(vector->data()), vector->size());
    // The wide view covers only whole 16-bit units, so 7 bytes give 3 units.
    m_wStreamBuffer.Reset(reinterpret_cast<const char16_t*>(vector->data()), vector->size() / 2);
  }
  EnableSha256Calculation(false);
  Open(kinds);
}

FileParser::FileParser(const void* data, std::size_t length, std::int32_t encoding,
                       const std::vector<FilterKind>& kinds)
    : m_mode(FileParserMode::ReadPlain), m_streams(true) {
  m_memory.data = static_cast<const std::uint8_t*>(data);
  // With null data the length is forced to 0, and Open reports UnsupportedInputType because no
  // source is set.
  m_memory.length = data ? length : 0;
  SetEncoding(encoding);
  if (data) {
    m_streamBuffer.Reset(static_cast<const char*>(data), length);
    // Whole units only: the range never reaches past the caller's bytes.
    m_wStreamBuffer.Reset(static_cast<const char16_t*>(data), length / 2);
  }
  EnableSha256Calculation(false);
  Open(kinds);
}

FileParser::~FileParser() {
  // Only a parser given a source and a valid mode is closed here; Close itself ignores a second
  // call.
  const auto value = static_cast<std::int32_t>(m_mode);
  if (HasSource() && value >= 1 && value <= 9) Close();
  while (!m_filterStreams.empty()) m_filterStreams.pop_back();
  // The stages go first, last added first, then the main stream and the file streams under it, and
  // only then the handle they write to.
  m_main = std::monostate{};
  m_lowerStreams.clear();
  // Close sets the handle to INVALID_HANDLE_VALUE, so this covers only parsers not closed above.
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_cipher.Clear();
  m_setAside.Clear();
  ReleaseHash();
}

// A source is a path, a caller's vector or a caller's memory range; any one of them is enough.
bool FileParser::HasSource() const { return !m_path.empty() || m_memory.vector || m_memory.data; }

bool FileParser::IsReadMode() const {
  switch (m_mode) {
    case FileParserMode::ReadEncrypted:
    case FileParserMode::ReadPlain:
    case FileParserMode::ReadAnonymizedLog:
    case FileParserMode::ReadAnonymizedJsonText:
    case FileParserMode::ReadAnonymizedJsonDocument: return true;
    default: return false;
  }
}

bool FileParser::IsWriteMode() const {
  return m_mode == FileParserMode::WriteEncrypted || m_mode == FileParserMode::WritePlain;
}

// The vector wins over the raw range; each constructor sets at most one of them.
const std::uint8_t* FileParser::MemoryData() const {
  return m_memory.vector ? m_memory.vector->data() : m_memory.data;
}

// The vector's size is read on each call, so the result follows a vector that grows while it is
// written.
std::uint64_t FileParser::MemorySize() const { return m_memory.vector ? m_memory.vector->size() : m_memory.length; }

void FileParser::SetEncoding(std::int32_t encoding) {
  m_encoding = encoding;
  // Only UTF-8 and UTF-16LE set a flag; any other encoding leaves both false, and ReadBlock then
  // starts the monitor with the narrow table.
  m_narrow = encoding == Utf8;
  m_wide = encoding == Utf16Le;
}

void FileParser::SeekMemory(std::uint64_t offset) {
  // Moves all three memory cursors together: offset 3 puts the narrow stream at byte 3, the wide
  // one at unit 1 (byte 2), and block reads at byte 3.
  m_readOffset = offset;
  m_streamBuffer.Seek(offset);
  m_wStreamBuffer.Seek(offset / 2);
}

ErrorCode FileParser::Open(const std::vector<FilterKind>& kinds) {
  const bool encrypt = Contains(kinds, FilterKind::Encrypt);
  const bool decrypt = Contains(kinds, FilterKind::Decrypt);
  // Each written file gets a fresh random IV; the chain starts at the IV and then carries across
  // every block this parser encrypts.
  if (m_mode == FileParserMode::WriteEncrypted) {
    GenerateRandomBytes(m_cipher.iv.data(), m_cipher.iv.size());
    m_cipher.chain = m_cipher.iv;
  }
  if (IsWriteMode()) {
    if (!m_path.empty()) {
      // CREATE_ALWAYS replaces an existing file, and no sharing is granted while it is written.
      m_file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (m_file == INVALID_HANDLE_VALUE)
        return MapStatusToErrorCode(static_cast<NTSTATUS>(GetLastError()), ErrorCode::CreateFileError,
                                    L"[FileParser] Failed to create file");
    } else if (m_memory.vector) {
      // A write into a vector replaces its previous contents.
      m_memory.vector->clear();
    }
  } else if (IsReadMode()) {
    if (!m_path.empty()) {
      // Read sharing includes write and delete, so a file that another handle still writes to can
      // be opened.
      m_file = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (m_file == INVALID_HANDLE_VALUE)
        return MapStatusToErrorCode(static_cast<NTSTATUS>(GetLastError()), ErrorCode::CreateFileError,
                                    L"[FileParser] Failed to create file");
    } else if (m_memory.vector) {
      // Empty input is an error for reads, both for a vector and for a raw range.
      if (m_memory.vector->empty()) return ErrorCode::EmptyBuffer;
    } else if (!m_memory.data) {
      return ErrorCode::UnsupportedInputType;
    } else if (m_memory.length == 0) {
      return ErrorCode::EmptyBuffer;
    }
    // For encrypted input, m_dataSize comes from the trailing IV and encoding detection is
    // skipped; the chain starts from the stored IV.
    if (m_mode == FileParserMode::ReadEncrypted) {
      const ErrorCode code = ReadIV();
      if (code != ErrorCode::Success) return code;
      m_cipher.chain = m_cipher.iv;
    } else {
      // If GetFileSizeEx fails, m_dataSize stays 0 and no blocks are read.
      if (m_file != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(m_file, &size)) m_dataSize = static_cast<std::uint64_t>(size.QuadPart);
      } else {
        m_dataSize = MemorySize();
      }
      // The byte order mark is skipped only for anonymized logs read through streams; other
      // readers keep it in their output.
      DetectEncoding(m_mode == FileParserMode::ReadAnonymizedLog && m_streams);
    }
  } else {
    // Any mode that is neither read nor write stops here, before streams or keys are set up.
    return ErrorCode::UnsupportedParserType;
  }

  // Streams are built only after detection, because the width of every stream follows m_encoding.
  if (m_streams) {
    const ErrorCode code = OpenStreams(decrypt, encrypt);
    if (code != ErrorCode::Success) return code;
  }

  // Setting keyReady here is what makes IsOpen true for the encrypted modes, so an Open that
  // failed earlier leaves them closed.
  if (m_mode == FileParserMode::WriteEncrypted || m_mode == FileParserMode::ReadEncrypted) {
    m_cipher.key = DataFileKey();
    m_cipher.algorithm = true;
    m_cipher.keyReady = true;
  }

  // Encrypted reads take one cipher segment per ReadBlock, JSON documents are read as a single
  // block, and everything else uses the plain segment size.
  if (m_mode == FileParserMode::ReadEncrypted)
    m_blockSize = kCipherSegment;
  else if (m_mode == FileParserMode::ReadAnonymizedJsonDocument)
    m_blockSize = m_dataSize;
  else
    m_blockSize = kPlainSegment;
  // Ceiling division: a data size of 25 with a block size of 10 gives (25 - 1) / 10 + 1 = 3
  // blocks; empty data gives 0.
  m_blockCount = m_dataSize == 0 || m_blockSize == 0 ? 0 : (m_dataSize - 1) / m_blockSize + 1;
  return ErrorCode::Success;
}

ErrorCode FileParser::OpenStreams(bool decrypt, bool encrypt) {
  if (IsReadMode()) {
    // File readers get a FileInputStream of the detected width; encodings other than UTF-8 and
    // UTF-16LE get no stream, and m_main stays empty.
    if (m_file != INVALID_HANDLE_VALUE) {
      auto open = [&](auto unit) {
        using Char = decltype(unit);
        auto file = std::make_shared<FileInputStream<Char>>(m_file);
        if (decrypt) {
          // With decryption, the file stream becomes the lower layer and the main stream reads
          // through the filter; the istream holds only a raw pointer to the filter, so
          // m_filterStreams owns it.
          m_lowerStreams.emplace_back(file);
          auto filter = std::make_shared<DecryptingInputFilter<Char>>(file->rdbuf(), m_dataSize, &m_cipher, &m_hash);
          m_filterStreams.emplace_back(std::shared_ptr<std::basic_streambuf<Char>>(filter));
          m_main = std::shared_ptr<std::basic_istream<Char>>(std::make_shared<std::basic_istream<Char>>(filter.get()));
        } else {
          m_main = file;
        }
      };
      if (m_encoding == Utf8) open(char{});
      if (m_encoding == Utf16Le) open(char16_t{});
    } else if (m_encoding == Utf8) {
      // Memory readers use the member buffers primed by the constructor; their cursors may already
      // be past a skipped byte order mark.
      m_main = std::shared_ptr<std::basic_istream<char>>(std::make_shared<std::basic_istream<char>>(&m_streamBuffer));
    } else if (m_encoding == Utf16Le) {
      m_main = std::shared_ptr<std::basic_istream<char16_t>>(
          std::make_shared<std::basic_istream<char16_t>>(&m_wStreamBuffer));
    }
    return ErrorCode::Success;
  }
  if (m_file == INVALID_HANDLE_VALUE) return ErrorCode::Success;  // memory writers have no stream
  // Writers over files support only UTF-8 and UTF-16LE.
  if (m_encoding != Utf8 && m_encoding != Utf16Le) return ErrorCode::UnsupportedParserType;
  auto open = [&](auto unit) {
    using Char = decltype(unit);
    auto file = std::make_shared<FileOutputStream<Char>>(m_file);
    if (encrypt) {
      m_lowerStreams.emplace_back(file);
      // The encrypting stage counts its bytes into m_byteCounters under the Encrypt kind, which
      // GetByteCount reports.
      auto filter = std::make_shared<EncryptingOutputFilter<Char>>(
          file->rdbuf(), &m_byteCounters[static_cast<std::int32_t>(FilterKind::Encrypt)], &m_cipher, &m_hash);
      m_filterStreams.emplace_back(std::shared_ptr<std::basic_streambuf<Char>>(filter));
      m_main = std::shared_ptr<std::basic_ostream<Char>>(std::make_shared<std::basic_ostream<Char>>(filter.get()));
    } else {
      m_main = file;
    }
  };
  if (m_encoding == Utf8)
    open(char{});
  else
    open(char16_t{});
  return ErrorCode::Success;
}

bool FileParser::IsOpen() const {
  const bool file = m_file != INVALID_HANDLE_VALUE;
  switch (m_mode) {
    case FileParserMode::WriteEncrypted:
    case FileParserMode::ReadEncrypted:
      // The encrypted modes also need the key that Open sets last, and they accept no raw memory
      // range.
      return (file || m_memory.vector) && m_cipher.algorithm && m_cipher.keyReady;
    case FileParserMode::ReadPlain:
    case FileParserMode::ReadAnonymizedLog:
    case FileParserMode::ReadAnonymizedJsonText:
    case FileParserMode::ReadAnonymizedJsonDocument: return file || m_memory.vector || m_memory.data;
    // A plain writer needs a file or a vector; a raw range can only be read.
    case FileParserMode::WritePlain: return file || m_memory.vector;
    default: return false;
  }
}

// The IV is the last kIvSize bytes of the data, and everything before it is the payload, which
// must be a whole number of AES blocks. For a file, the pointer moves to the IV, reads it, and
// returns to offset 0 so that block reads start at the first segment.
ErrorCode FileParser::ReadIV() {
  DWORD error = 0;
  if (m_file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file, &size)) {
      error = GetLastError();
    } else if (size.QuadPart < static_cast<std::int64_t>(kIvSize)) {
      error = ERROR_SEEK;
    } else {
      // A 48-byte file with a 16-byte IV leaves a 32-byte payload.
      const std::uint64_t payload = static_cast<std::uint64_t>(size.QuadPart) - kIvSize;
      DWORD read = 0;
      if (!SetPointer(m_file, static_cast<std::int64_t>(payload), FILE_BEGIN) ||
          !ReadFile(m_file, m_cipher.iv.data(), kIvSize, &read, nullptr) || read != kIvSize ||
          !SetPointer(m_file, 0, FILE_BEGIN)) {
        // Falls back to ERROR_READ_FAULT when the failing step left no Win32 error, as after a
        // short read.
        error = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
      } else if (payload % kAesBlock != 0) {
        LogMessage(L"[e] [ReadIV]: invalid file size (%llu bytes), misaligned by %u bytes",
                   static_cast<unsigned long long>(payload), static_cast<unsigned>(size.QuadPart % kAesBlock));
        error = ERROR_BAD_LENGTH;
      } else {
        // m_dataSize excludes the IV, so block counting and ReadBlock stop before it.
        m_dataSize = payload;
        return ErrorCode::Success;
      }
    }
  } else if (m_memory.vector) {
    const std::size_t length = m_memory.vector->size();
    // Exactly the IV is an empty payload, as in a file.
    if (length < kIvSize || (length - kIvSize) % kAesBlock != 0) {
      error = ERROR_BAD_LENGTH;
    } else {
      // For vectors the IV is copied from the tail; the vector itself keeps its length.
      std::memcpy(m_cipher.iv.data(), m_memory.vector->data() + length - kIvSize, kIvSize);
      m_dataSize = length - kIvSize;
      return ErrorCode::Success;
    }
  } else {
    // Raw memory ranges are not accepted for encrypted input.
    return ErrorCode::UnsupportedInputType;
  }
  LogFailure(L"[FileParser] Failed to read the IV", ErrorCode::ReadIVFailed, error);
  return ErrorCode::ReadIVFailed;
}

ErrorCode FileParser::DetectEncoding(bool skipByteOrderMark) {
  // Only plain and anonymizing reads detect; other modes keep the encoding they were given.
  if (m_mode != FileParserMode::ReadPlain && m_mode != FileParserMode::ReadAnonymizedLog &&
      m_mode != FileParserMode::ReadAnonymizedJsonText && m_mode != FileParserMode::ReadAnonymizedJsonDocument)
    return ErrorCode::Success;
  std::uint8_t head[4] = {0, 0, 0, 0};
  if (m_file != INVALID_HANDLE_VALUE) {
    DWORD read = 0;
    // The pointer is rewound before and after the peek, so the handle is left at offset 0 unless a
    // mark is skipped below.
    SetPointer(m_file, 0, FILE_BEGIN);
    ReadFile(m_file, head, sizeof(head), &read, nullptr);
    SetPointer(m_file, 0, FILE_BEGIN);
  } else if (const std::uint8_t* data = MemoryData()) {
    std::memcpy(head, data, static_cast<std::size_t>(std::min<std::uint64_t>(MemorySize(), sizeof(head))));
  }
  struct Mark {
    std::uint8_t bytes[4];
    std::size_t length;
    std::int32_t encoding;
  };
  // Order matters: the UTF-32LE mark begins with the UTF-16LE one, so the four-byte marks are
  // tried first.
  static constexpr Mark kMarks[] = {
      {{0x00, 0x00, 0xFE, 0xFF}, 4, Utf32Be}, {{0xFF, 0xFE, 0x00, 0x00}, 4, Utf32Le},
      {{0xFE, 0xFF}, 2, Utf16Be},             {{0xFF, 0xFE}, 2, Utf16Le},
      {{0xEF, 0xBB, 0xBF}, 3, Utf8},
  };
  std::int32_t encoding = m_encoding;
  for (const auto& mark : kMarks) {
    if (std::memcmp(head, mark.bytes, mark.length) != 0) continue;
    m_bomFound = true;
    // A found mark decides the encoding only when detection was asked for; an explicit encoding is
    // kept, but m_bomFound is still set.
    if (encoding == UtfDetect) encoding = mark.encoding;
    if (skipByteOrderMark) {
      if (m_file != INVALID_HANDLE_VALUE)
        SetPointer(m_file, static_cast<std::int64_t>(mark.length), FILE_BEGIN);
      else
        SeekMemory(mark.length);
    }
    break;
  }
  // Without a mark, the pattern of non-zero bytes among the first four guesses the encoding: 'A' 0
  // 0 0 sets only bit 0, 0b0001, giving UTF-32LE; 'A' 0 'B' 0 gives 0b0101, UTF-16LE; four
  // non-zero bytes give UTF-8. Any other pattern leaves the encoding undecided.
  if (!m_bomFound && m_dataSize >= 4 && encoding == UtfDetect) {
    const unsigned pattern = (head[0] ? 1u : 0u) | (head[1] ? 2u : 0u) | (head[2] ? 4u : 0u) | (head[3] ? 8u : 0u);
    switch (pattern) {
      case 0b0001: encoding = Utf32Le; break;
      case 0b0101: encoding = Utf16Le; break;
      case 0b1000: encoding = Utf32Be; break;
      case 0b1010: encoding = Utf16Be; break;
      case 0b1111: encoding = Utf8; break;
      default: break;
    }
  }
  // Undecided detection falls back to UTF-8.
  SetEncoding(encoding == UtfDetect ? Utf8 : encoding);
  return ErrorCode::Success;
}

ErrorCode FileParser::Truncate(std::int32_t dataType, std::uint64_t limit) {
  // The limit is stored even when it is 0 or can't be applied.
  m_truncateLimit = limit;
  if (limit == 0) return ErrorCode::Success;
  // For these two data types truncation keeps the tail: with 1000 bytes and a limit of 200,
  // reading starts at offset 800. A file no longer than the limit is left where it is, while
  // memory cursors go to offset 0.
  if (dataType == 3 || dataType == 6) {
    if (m_file != INVALID_HANDLE_VALUE) {
      if (m_dataSize > limit && !SetPointer(m_file, static_cast<std::int64_t>(m_dataSize - limit), FILE_BEGIN))
        return ErrorCode::FilePointerError;
      return ErrorCode::Success;
    }
    if (MemoryData()) {
      SeekMemory(limit < m_dataSize ? m_dataSize - limit : 0);
      return ErrorCode::Success;
    }
    return ErrorCode::Fail;
  }
  // Other data types can't be cut, so a limit below the data size is reported as
  // FileNotTruncatable.
  return limit < m_dataSize ? ErrorCode::FileNotTruncatable : ErrorCode::Success;
}

ErrorCode FileParser::EnableSha256Calculation(bool on) {
  // Disabling finalizes any running digest into m_digest and frees the context; enabling again
  // afterwards starts a new context.
  m_hash.enabled = on;
  if (!on) {
    FinishDigest();
    return ErrorCode::Success;
  }
  // Enabling twice keeps the running context and everything it has already hashed.
  if (m_hash.context) return ErrorCode::Success;
  m_hash.context = EVP_MD_CTX_new();
  if (!m_hash.context || EVP_DigestInit_ex(m_hash.context, EVP_sha256(), nullptr) != 1) {
    LogFailure(L"[FileParser] EnableSha256Calculation failed", ErrorCode::CryptWin32Error, ERROR_INVALID_PARAMETER);
    m_hash.enabled = false;
    ReleaseHash();
    return ErrorCode::CryptWin32Error;
  }
  m_digestDone = false;
  return ErrorCode::Success;
}

void FileParser::ReleaseHash() {
  if (m_hash.context) EVP_MD_CTX_free(m_hash.context);
  m_hash.context = nullptr;
}

void FileParser::FinishDigest() {
  // The digest is finalized only once: the context is freed below, so later calls do nothing and
  // m_digest keeps its value.
  if (m_hash.context && m_hash.error == 0) {
    unsigned int size = 0;
    // A digest of unexpected length is treated as an error, which GetSha256Hex then reports.
    if (EVP_DigestFinal_ex(m_hash.context, m_digest.data(), &size) != 1 || size != m_digest.size())
      m_hash.error = ERROR_INVALID_PARAMETER;
    m_digestDone = true;
  }
  ReleaseHash();
}

std::string FileParser::GetSha256Hex() {
  // The hex string is cached after the first successful call.
  if (!m_shaHex.empty()) return m_shaHex;
  FinishDigest();
  if (m_hash.error != 0) {
    LogFailure(L"[FileParser] GetSha256Hex failed", ErrorCode::CryptWin32Error, m_hash.error);
    return {};
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // Each byte becomes two digits, high nibble first, so 0x3c gives "3c".
  for (std::uint8_t byte : m_digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  m_shaHex = hex;
  return m_shaHex;
}

std::uint64_t FileParser::GetByteCount(std::int32_t kind) const {
  const std::uint64_t width = CharacterWidth(m_encoding);
  // Kind 0 is the parser's total output, and other kinds are per-stage counters; both are scaled
  // by the unit width, so under UTF-16LE a count of 10 reports 20.
  if (kind == 0) return width * m_bytesOut;
  const auto found = m_byteCounters.find(kind);
  return found == m_byteCounters.end() ? 0 : width * found->second;
}

void FileParser::AddFilter(FilterKind kind) {
  // Duplicates are ignored; adding Sha256 also starts hashing.
  if (Contains(m_kinds, kind)) return;
  m_kinds.push_back(kind);
  if (kind == FilterKind::Sha256) EnableSha256Calculation(true);
}

// Reads one line from whichever input stream m_main holds, appends its bytes and a '\n' to buffer,
// and sets m_end once nothing more can be read.
ErrorCode FileParser::ReadLine(std::vector<std::uint8_t>& buffer) {
  auto read = [&](auto* stream) -> bool {
    using Char = typename std::remove_pointer_t<decltype(stream)>::char_type;
    auto* input = stream->rdbuf();
    // A stream already at eof or in a failed state delivers nothing, which ends reading.
    if (!input || !stream->good()) return false;
    // The line storage is reused across calls and matches the stream's width.
    std::basic_string<Char>& line = [&]() -> std::basic_string<Char>& {
      if constexpr (sizeof(Char) == 1)
        return m_line;
      else
        return m_wLine;
    }();
    line.clear();
    bool any = false;
    for (;;) {
      // Units are taken one at a time from the stream buffer; the '\n' ends the line and is not
      // stored.
      const auto unit = input->sbumpc();
      if (std::char_traits<Char>::eq_int_type(unit, std::char_traits<Char>::eof())) {
        // Eof sets eofbit, so the next call fails the good() check even when this call still
        // delivered a last line.
        stream->setstate(std::ios_base::eofbit);
        break;
      }
      any = true;
      const Char character = std::char_traits<Char>::to_char_type(unit);
      if (character == Char('\n')) break;
      line.push_back(character);
    }
    // When nothing at all was read, the stream is marked failed and the caller treats it as the
    // end.
    if (!any) {
      stream->setstate(std::ios_base::failbit);
      return false;
    }
    // A '\n' is always appended, even to a last line that had none; a '\r' before it is kept.
    line.push_back(Char('\n'));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    // Wide lines are copied as their raw 16-bit units, two bytes each.
    buffer.insert(buffer.end(), bytes, bytes + line.size() * sizeof(Char));
    return true;
  };
  bool got = false;
  // Indexes 1, 3, 5 and 7 are the four input stream kinds; output streams and the empty state read
  // nothing.
  switch (m_main.index()) {
    case 1: got = read(std::get<1>(m_main).get()); break;
    case 3: got = read(std::get<3>(m_main).get()); break;
    case 5: got = read(std::get<5>(m_main).get()); break;
    case 7: got = read(std::get<7>(m_main).get()); break;
    default: break;
  }
  // The end is signalled through m_end; the return value is always Success.
  if (!got) m_end = true;
  return ErrorCode::Success;
}

std::size_t FileParser::ReadBlock(std::vector<std::uint8_t>& buffer, ErrorCode* code) {
  ErrorCode result = ErrorCode::Success;
  // Stores the result for the caller, when asked for, on every exit path.
  auto finish = [&](std::size_t delivered) {
    if (code) *code = result;
    return delivered;
  };
  buffer.clear();
  if (buffer.capacity() < kBlockReserve) buffer.reserve(kBlockReserve);
  if (!IsOpen()) {
    result = ErrorCode::InvalidParser;
    return finish(0);
  }
  if (!IsReadMode()) {
    result = ErrorCode::UnsupportedParserType;
    return finish(0);
  }
  // After the end, later calls return 0 and drop any carried-over text.
  if (m_end) {
    m_carryOver.clear();
    return finish(0);
  }
  if (m_streams) {
    // In stream mode a block is one line, and only plain and anonymized-log reads may use it.
    ReadLine(buffer);
    if (m_end && buffer.empty()) return finish(0);
    if (m_mode != FileParserMode::ReadPlain && m_mode != FileParserMode::ReadAnonymizedLog) {
      result = ErrorCode::UnsupportedParserType;
      return finish(0);
    }
  } else if (m_file != INVALID_HANDLE_VALUE) {
    std::int64_t position = 0;
    // The current pointer, not a counter, tells how much is left, so a skipped mark or Truncate
    // also moves where block reads start.
    if (!SetPointer(m_file, 0, FILE_CURRENT, &position)) {
      result = ErrorCode::FilePointerError;
      LogFailure(L"[FileParser] ReadBlock failed", result, GetLastError());
      return finish(0);
    }
    const std::int64_t left = static_cast<std::int64_t>(m_dataSize) - position;
    // With 25 bytes of data, a block size of 10 and the pointer at 20, 5 bytes are left, the block
    // is 5, and m_end is set.
    const std::int64_t block = std::min<std::int64_t>(static_cast<std::int64_t>(m_blockSize), left);
    if (block <= 0) return finish(0);
    // m_end is set before the read, so a failed last read still ends the parser.
    if (block >= left) m_end = true;
    buffer.resize(static_cast<std::size_t>(block));
    DWORD read = 0;
    if (!ReadFile(m_file, buffer.data(), static_cast<DWORD>(block), &read, nullptr) || read != block) {
      result = ErrorCode::ReadError;
      LogFailure(L"[FileParser] ReadBlock failed", result, GetLastError());
      buffer.clear();
      return finish(0);
    }
  } else if (const std::uint8_t* data = MemoryData()) {
    // Memory reads follow m_readOffset, which SeekMemory and this method keep up to date.
    const std::uint64_t left = m_dataSize > m_readOffset ? m_dataSize - m_readOffset : 0;
    const std::uint64_t block = std::min<std::uint64_t>(m_blockSize, left);
    if (block == 0) return finish(0);
    if (block >= left) m_end = true;
    buffer.insert(buffer.end(), data + m_readOffset, data + m_readOffset + block);
    m_readOffset += block;
  } else {
    result = ErrorCode::UnsupportedInputType;
    return finish(0);
  }

  switch (m_mode) {
    case FileParserMode::ReadEncrypted: {
      std::size_t plain = 0;
      const std::size_t length = buffer.size();
      // Decrypts in place; the plaintext is shorter than the ciphertext by its padding, and the
      // buffer is cut to it.
      const NTSTATUS status = AesCbcCall(m_cipher, false, buffer.data(), length, buffer.data(), plain);
      if (status != 0) {
        result = MapStatusToErrorCode(status, ErrorCode::BCryptWin32Error, L"[FileParser] ReadBlock failed");
        // A failure status that maps to Success is still reported as an error.
        if (result == ErrorCode::Success) result = ErrorCode::BCryptWin32Error;
      } else if (plain > length) {
        result = ErrorCode::DecryptedBufferTooLarge;
      } else {
        buffer.resize(plain);
      }
      break;
    }
    case FileParserMode::ReadAnonymizedLog:
    case FileParserMode::ReadAnonymizedJsonText:
      // The anonymization monitor is started on the first block only, with the replacement table
      // that matches the parser's width.
      if (m_blocksRead == 0) {
        if (m_wide)
          EnsureAnonymizationMonitorRunning(&m_tableCopy, nullptr);
        else
          EnsureAnonymizationMonitorRunning(&m_narrowTableCopy, nullptr);
      }
      result = m_mode == FileParserMode::ReadAnonymizedLog ? AnonymizeLogBlock(buffer) : AnonymizeJsonTextBlock(buffer);
      break;
    case FileParserMode::ReadAnonymizedJsonDocument: result = AnonymizeJsonDocumentBlock(buffer); break;
    default: break;
  }
  // Also counted when the transformation failed.
  ++m_blocksRead;
  if (result != ErrorCode::Success) {
    buffer.clear();
    return finish(0);
  }
  // The hash covers the delivered bytes, after decryption or anonymization, not the stored ones.
  m_hash.AddIfEnabled(buffer.data(), buffer.size());
  m_bytesOut += buffer.size();
  // m_bytesOut counts only delivered bytes; the return value also adds m_carryOver's length.
  return finish(buffer.size() + m_carryOver.size());
}

ErrorCode FileParser::AnonymizeJsonDocumentBlock(std::vector<std::uint8_t>& block) {
  std::string output;
  // The stop event lets a long parse be abandoned, and it also tells an abort apart from a
  // malformed document.
  const HANDLE stop = State().stopEvent;
  const unsigned error =
      AnonymizeJsonDocument(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), output, stop,
                            &m_bytesChanged, &m_replacements);
  if (error != 0) {
    // A signalled stop turns any parser error into SignaledExitEvent; otherwise the error is
    // logged as a JSON parse error and the block stays as it was.
    if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return ErrorCode::SignaledExitEvent;
    LogMessage(L"[w] [OnRapidJsonAnonymization]: %S", JsonParseErrorName(error));
    return ErrorCode::JsonParseError;
  }
  // Only on success does the rewritten document replace the block.
  block.assign(output.begin(), output.end());
  return ErrorCode::Success;
}

std::size_t FileParser::WriteBlock(const std::vector<std::uint8_t>& block, ErrorCode* code) {
  ErrorCode result = ErrorCode::Success;
  auto finish = [&](std::size_t written) {
    if (code) *code = result;
    return written;
  };
  if (!IsOpen()) {
    result = ErrorCode::InvalidParser;
    return finish(0);
  }
  if (!IsWriteMode()) {
    result = ErrorCode::UnsupportedParserType;
    return finish(0);
  }
  std::vector<std::uint8_t> encrypted;
  const std::vector<std::uint8_t>* output = &block;
  // m_bytesIn counts the plaintext handed in, and m_bytesOut what reached the target, ciphertext
  // included.
  m_bytesIn += block.size();
  if (m_mode == FileParserMode::WriteEncrypted) {
    // In encrypted mode an empty block writes nothing and returns 0 with Success.
    if (block.empty()) return finish(0);
    // Room for the padding: with 16-byte AES blocks, 20 bytes reserve 32, and 32 bytes reserve 48,
    // because a full final block gets a whole padding block.
    encrypted.resize(block.size() / kAesBlock * kAesBlock + kAesBlock);
    std::size_t written = 0;
    // Each block is padded on its own while m_cipher carries the chain into the next one, giving
    // the segment format that ReadBlock reads back.
    const NTSTATUS status = AesCbcCall(m_cipher, true, block.data(), block.size(), encrypted.data(), written);
    if (status != 0) {
      result = MapStatusToErrorCode(status, ErrorCode::BCryptWin32Error, L"[FileParser] WriteBlock failed");
      return finish(0);
    }
    encrypted.resize(written);
    output = &encrypted;
  }
  if (m_file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(m_file, output->data(), static_cast<DWORD>(output->size()), &written, nullptr) ||
        written != output->size()) {
      result = ErrorCode::WriteError;
      LogFailure(L"[FileParser] WriteBlock failed", result, GetLastError());
      return finish(0);
    }
  } else if (m_memory.vector) {
    // Vector targets grow by appending; Open cleared the vector beforehand.
    m_memory.vector->insert(m_memory.vector->end(), output->begin(), output->end());
  } else {
    result = ErrorCode::UnsupportedInputType;
    return finish(0);
  }
  m_bytesOut += output->size();
  return finish(output->size());
}

ErrorCode FileParser::Close() {
  ErrorCode result = ErrorCode::Success;
  // A second close (the destructor's after an explicit one) must not append another IV.
  if (m_closed) return result;
  m_closed = true;
  // Only block-mode encrypted writes append the IV here; keyReady shows that Open got that far.
  if (m_mode == FileParserMode::WriteEncrypted && !m_streams && m_cipher.keyReady) {
    if (m_file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      if (!WriteFile(m_file, m_cipher.iv.data(), kIvSize, &written, nullptr) || written != kIvSize)
        result = MapStatusToErrorCode(static_cast<NTSTATUS>(GetLastError()), ErrorCode::WriteError,
                                      L"[FileParser] failed to write iv");
      else
        m_bytesOut += kIvSize;
    } else if (m_memory.vector) {
      // The IV goes after all segments, where ReadIV looks for it.
      m_memory.vector->insert(m_memory.vector->end(), m_cipher.iv.begin(), m_cipher.iv.end());
      m_bytesOut += kIvSize;
    } else {
      result = ErrorCode::UnsupportedInputType;
    }
  }
  if (m_file != INVALID_HANDLE_VALUE) {
    if (m_streams) {
      if (Contains(m_kinds, FilterKind::Archive) && m_archiveWriter && m_archiveSource)
        if (auto* buffer = std::get_if<BufferSource>(m_archiveSource.get())) buffer->final = -1;
      // The stages are dropped first so that their remaining output reaches the file streams,
      // which are closed next and flush into the handle before CloseHandle; an earlier error keeps
      // archive bytes out of the file.
      DropAllFilters(*this, result != ErrorCode::Success);
      for (auto& lower : m_lowerStreams)
        std::visit([](auto& stream) { stream->Close(); }, lower);
      // Indexes 3, 4, 7 and 8 are the file stream kinds; the generic streams over stages or memory
      // have no Close.
      if (m_main.index() == 3) std::get<3>(m_main)->Close();
      if (m_main.index() == 4) std::get<4>(m_main)->Close();
      if (m_main.index() == 7) std::get<7>(m_main)->Close();
      if (m_main.index() == 8) std::get<8>(m_main)->Close();
      m_main = std::monostate{};
      m_lowerStreams.clear();
    }
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
  }
  // The key material is cleared and the digest finished on every path, including when the IV write
  // failed.
  m_cipher.Clear();
  FinishDigest();
  return result;
}

}  // namespace Velqa::Telemetry
