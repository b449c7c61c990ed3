#pragma once
// The telemetry library's one reader and writer of report data: one file or
// memory buffer in one mode, block by block or through streams that the
// pipeline drives. It owns the encrypted data-file format: segments of 10240
// plaintext bytes, each AES-256-CBC with its own padding and the chain running
// through all of them, then the 16-byte IV in clear.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/archive_writer.h"
#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/filters/path_anonymization.h"
#include "telemetry_sdk/filters/replace_grammar.h"
#include "telemetry_sdk/filters/stream_filters.h"

namespace Velqa::Telemetry {

enum class FileParserMode : std::int32_t {
  WriteEncrypted = 1,
  ReadEncrypted = 2,
  ReadPlain = 3,
  WritePlain = 4,
  ReadAnonymizedLog = 5,
  ReadAnonymizedJsonText = 6,
  ReadAnonymizedJsonDocument = 7,
};

// Text encodings; -1 asks the reader to detect it.
enum utfType : std::int32_t {
  UtfDetect = -1,
  Utf8 = 0,
  Utf16Le = 1,
  Utf16Be = 2,
  Utf32Le = 3,
  Utf32Be = 4,
};

enum class FilterKind : std::int32_t {
  Encrypt = 1,
  Decrypt = 2,
  AnonymizeLog = 5,
  AnonymizeJson = 7,
  Sha256 = 8,
  Archive = 9,
};

// Reads a fixed memory range; cannot be written.
template <typename Char>
class MemoryStreamBuffer : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  void Reset(const Char* begin, std::size_t units);
  // Moves the cursor to that unit of the range.
  void Seek(std::size_t unit);

 protected:
  typename Traits::int_type pbackfail(typename Traits::int_type character) override;
  std::streamsize showmanyc() override { return m_end - m_cursor; }
  typename Traits::int_type underflow() override;
  typename Traits::int_type uflow() override;
  typename Traits::int_type overflow(typename Traits::int_type) override { return Traits::eof(); }

 private:
  const Char* m_begin = nullptr;
  const Char* m_cursor = nullptr;
  const Char* m_end = nullptr;
};
using StreamBuffer = MemoryStreamBuffer<char>;
using WStreamBuffer = MemoryStreamBuffer<char16_t>;

// A buffered stream buffer over a file handle it does not own; wide units are
// 16-bit little-endian in the file.
template <typename Char>
class FileStreamBuffer : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  FileStreamBuffer(HANDLE file, bool output);
  ~FileStreamBuffer() override;
  // Writes what is held; false when the file refused it.
  bool Close();

 protected:
  typename Traits::int_type underflow() override;
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  typename Traits::int_type pbackfail(typename Traits::int_type character) override;
  int sync() override;

 private:
  bool FlushOut();

  HANDLE m_file;
  bool m_output;
  bool m_failed = false;
  std::vector<Char> m_buffer;
  std::vector<std::uint8_t> m_raw;
  std::size_t m_rawHeld = 0;  // an odd byte kept for the next wide read
};

template <typename Char>
class FileInputStream : public std::basic_istream<Char> {
 public:
  explicit FileInputStream(HANDLE file) : std::basic_istream<Char>(nullptr), m_buffer(file, false) {
    this->rdbuf(&m_buffer);
  }
  void Close() { m_buffer.Close(); }

 private:
  FileStreamBuffer<Char> m_buffer;
};

template <typename Char>
class FileOutputStream : public std::basic_ostream<Char> {
 public:
  explicit FileOutputStream(HANDLE file) : std::basic_ostream<Char>(nullptr), m_buffer(file, true) {
    this->rdbuf(&m_buffer);
  }
  bool Close() { return m_buffer.Close(); }

 private:
  FileStreamBuffer<Char> m_buffer;
};

// The main stream; the index tells its kind (0 none, 1 to 8 as listed).
using ParserStream = std::variant<std::monostate, std::shared_ptr<std::basic_istream<char>>,
                                  std::shared_ptr<std::basic_ostream<char>>, std::shared_ptr<FileInputStream<char>>,
                                  std::shared_ptr<FileOutputStream<char>>,
                                  std::shared_ptr<std::basic_istream<char16_t>>,
                                  std::shared_ptr<std::basic_ostream<char16_t>>,
                                  std::shared_ptr<FileInputStream<char16_t>>,
                                  std::shared_ptr<FileOutputStream<char16_t>>>;

// A stage of either width.
using FilterStream = std::variant<std::shared_ptr<std::basic_streambuf<char>>,
                                  std::shared_ptr<std::basic_streambuf<char16_t>>>;
using LowerStream = std::variant<std::shared_ptr<FileInputStream<char>>, std::shared_ptr<FileOutputStream<char>>,
                                 std::shared_ptr<FileInputStream<char16_t>>,
                                 std::shared_ptr<FileOutputStream<char16_t>>>;

inline constexpr std::uint64_t kNoDeadline = ~0ULL;

struct PipelineAccess;

class FileParser {
 public:
  // Over a file. With a path and a valid mode it enables SHA-256 as asked and
  // opens; callers test IsOpen.
  FileParser(const std::wstring& path, FileParserMode mode, bool streams, std::int32_t encoding, bool sha256,
             const std::vector<FilterKind>& kinds = {});
  // Over the caller's vector, block access: the output of a write mode, the input of a read mode.
  FileParser(std::vector<std::uint8_t>* vector, FileParserMode mode, const std::vector<FilterKind>& kinds = {});
  // A plain reader with streams over the caller's memory.
  FileParser(const void* data, std::size_t length, std::int32_t encoding, const std::vector<FilterKind>& kinds = {});
  ~FileParser();
  FileParser(const FileParser&) = delete;
  FileParser& operator=(const FileParser&) = delete;

  ErrorCode Open(const std::vector<FilterKind>& kinds);
  bool IsOpen() const;
  ErrorCode Close();
  ErrorCode ReadIV();
  // Bytes delivered plus the length of the carried-over text; 0 at the end or on failure.
  std::size_t ReadBlock(std::vector<std::uint8_t>& buffer, ErrorCode* code = nullptr);
  std::size_t WriteBlock(const std::vector<std::uint8_t>& block, ErrorCode* code = nullptr);
  ErrorCode DetectEncoding(bool skipByteOrderMark);
  ErrorCode Truncate(std::int32_t dataType, std::uint64_t limit);
  ErrorCode EnableSha256Calculation(bool on);
  // 64 lower-case hex digits; 64 "0" when never enabled; empty after a hashing error.
  std::string GetSha256Hex();
  std::uint64_t GetByteCount(std::int32_t kind) const;

  void AddFilter(FilterKind kind);
  // Mode 5 and 6 block rewriting; Success or SignaledExitEvent.
  ErrorCode AnonymizeLogBlock(std::vector<std::uint8_t>& block);
  ErrorCode AnonymizeJsonTextBlock(std::vector<std::uint8_t>& block);

  friend struct PipelineAccess;

  // What the library reads and sets.
  std::int32_t Encoding() const { return m_encoding; }
  bool ByteOrderMarkFound() const { return m_bomFound; }
  std::uint64_t DataSize() const { return m_dataSize; }
  std::uint64_t BytesIn() const { return m_bytesIn; }
  std::uint64_t BytesOut() const { return m_bytesOut; }
  std::int64_t BytesChanged() const { return m_bytesChanged; }
  std::uint64_t Replacements() const { return m_replacements; }
  std::uint64_t CopyStartTick() const { return m_copyStart; }
  const std::vector<FilterKind>& Filters() const { return m_kinds; }
  std::size_t FilterStreamCount() const { return m_filterStreams.size(); }
  const ParserStream& MainStream() const { return m_main; }
  DWORD ShaError() const { return m_hash.error; }
  std::string archiveName;
  std::string entryName;
  std::uint64_t entrySize = 0;

 private:
  struct Memory {
    std::vector<std::uint8_t>* vector = nullptr;
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
  };
  const std::uint8_t* MemoryData() const;
  std::uint64_t MemorySize() const;
  bool HasSource() const;
  bool IsReadMode() const;
  bool IsWriteMode() const;
  void SetEncoding(std::int32_t encoding);
  void SeekMemory(std::uint64_t offset);
  ErrorCode OpenStreams(bool decrypt, bool encrypt);
  ErrorCode ReadLine(std::vector<std::uint8_t>& buffer);
  void FinishDigest();
  void ReleaseHash();
  ErrorCode AnonymizeJsonDocumentBlock(std::vector<std::uint8_t>& block);
  template <typename Char>
  ErrorCode AnonymizeBlock(std::vector<std::uint8_t>& block, bool json);
  template <typename Char>
  const ReplaceGrammar<Char>& Grammar();

  std::wstring m_path;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  Memory m_memory;
  std::uint64_t m_readOffset = 0;
  std::uint64_t m_dataSize = 0;

  FileParserMode m_mode;
  bool m_streams = false;
  std::int32_t m_encoding = UtfDetect;
  bool m_narrow = false;
  bool m_wide = false;
  bool m_bomFound = false;
  bool m_end = false;
  bool m_closed = false;

  ParserStream m_main;
  StreamBuffer m_streamBuffer;
  WStreamBuffer m_wStreamBuffer;
  std::string m_line;
  std::u16string m_wLine;
  std::vector<FilterKind> m_kinds;
  std::vector<FilterStream> m_filterStreams;
  std::vector<LowerStream> m_lowerStreams;
  std::unordered_map<std::int32_t, std::uint64_t> m_byteCounters;

  std::uint64_t m_blocksRead = 0;
  std::uint64_t m_blockCount = 0;
  std::uint64_t m_blockSize = 0;

  CipherState m_cipher;
  // The parser's own cipher while it borrows another's for a copy.
  CipherState m_setAside;
  std::uint64_t m_setAsideDataSize = 0;
  bool m_borrowed = false;

  std::uint64_t m_bytesIn = 0;
  std::uint64_t m_bytesOut = 0;
  std::uint64_t m_truncateLimit = 0;

  HashState m_hash;
  bool m_digestDone = false;
  std::array<std::uint8_t, 32> m_digest{};
  std::string m_shaHex;

  std::int64_t m_bytesChanged = 0;
  std::uint64_t m_replacements = 0;
  ReplacementTable m_tableCopy;
  NarrowReplacementTable m_narrowTableCopy;
  std::vector<std::uint8_t> m_carryOver;
  std::unique_ptr<ReplaceGrammar<char>> m_narrowGrammar;
  std::unique_ptr<ReplaceGrammar<char16_t>> m_wideGrammar;
  std::uint64_t m_copyStart = 0;

  std::shared_ptr<ArchiveWriter> m_archiveWriter;
  std::shared_ptr<ArchiveDestination> m_archiveSource;
};

// The ranges inside unescaped double quotes (start after the opening quote ->
// length); returns the start of a string the text ends inside, if any.
std::optional<std::size_t> FindQuotedRanges(std::string_view text, std::map<std::size_t, std::size_t>& ranges);
std::optional<std::size_t> FindQuotedRanges(std::u16string_view text, std::map<std::size_t, std::size_t>& ranges);

// Copies the source's data into the target through both parsers' stages.
// `deadline` is an absolute GetTickCount64 value (kNoDeadline for none).
ErrorCode CopyThroughPipeline(FileParser& target, FileParser& source, bool lendFromSource,
                              const std::uint64_t* deadline, bool closeTarget);
// Ends a copy's stages: for good when last, else keeping the encryption open for the next entry.
void FlushFilters(FileParser& parser, ErrorCode error, bool last);
// Destroys every stage from the outermost in; with `error` no archive bytes reach the file.
void DropAllFilters(FileParser& parser, bool error);

}  // namespace Velqa::Telemetry
