/*
 * Reads, verifies and unpacks signed container files, and writes them. Load reads the whole file
 * into one buffer and parses the header to learn its length. It then splits off the signature
 * after the last CR LF and verifies the signed part with the given IEncryptedContainer. Finally it
 * cuts the buffer to the body, decrypts it and decompresses unless the header says otherwise.
 * GetData caches the plaintext in m_content and may retry with a fallback key. Decompress caps
 * output by a ceiling and by the sizes frames declare. WriteContainer produces the same layout
 * that Load consumes.
 */
#include "common/container_file.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/checked_math.h"
#include "common/encrypted_container.h"
#include "common/string_utils.h"
#include "platform/processes/code_integrity.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "platform/core/system_root.h"

namespace Velqa::EncryptedContainer {
namespace {

constexpr int kCorrupted = 1392;  // ERROR_FILE_CORRUPT
constexpr const char* kSignatureMismatch = "Container signature doesn't match";

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// A std::system_error is still a std::runtime_error, so GetData's catch sees these too, but their
// text never equals the signature-mismatch text.
[[noreturn]] void FailCorrupted(const std::string& text) {
  throw std::system_error(kCorrupted, Platform::Win32Category(), text);
}

// No "Compression" key means compressed; the body is treated as uncompressed only when the value
// contains "none" (case-sensitive), so "None" still counts as compressed.
bool IsCompressed(const std::map<std::string, std::string>& header) {
  const auto it = header.find("Compression");
  return it == header.end() || it->second.find("none") == std::string::npos;
}

// Used to match an exception text against kSignatureMismatch regardless of case.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  return StringToLowerCopy(a) == StringToLowerCopy(b);
}

// The whole file, read once: the signature is checked and the body taken from the same bytes.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
  std::filesystem::path host;
  // The UTF-8 path goes through wide text to a host path; a failed conversion reports the file as
  // unreadable.
  if (!Platform::ToHostPath(Utf8ToWideSimple(path), host)) return false;
  std::ifstream in(host, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty file succeeds with no bytes; only a stream error returns false.
  return !in.bad();
}

// The view aliases the vector's storage, so callers use it only before the vector is resized.
std::string_view AsText(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Test signing is read from the kernel's code-integrity options. A failure throws instead of
// returning false, so the two-argument GetData fails rather than silently refusing the fallback
// key.
bool TestSigningEnabled() {
  HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!ntdll) throw std::runtime_error("module not initialized");
  struct Release {
    HMODULE module;
    ~Release() { FreeLibrary(module); }
  } release{ntdll};
  using Query = NTSTATUS (*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(GetProcAddress(ntdll, "NtQuerySystemInformation"));
  if (!query)
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            "Failed to get NtQuerySystemInformation address");
  // The first field carries the structure size the query expects.
  SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof(info), 0};
  const NTSTATUS status = query(SystemCodeIntegrityInformation, &info, sizeof(info), nullptr);
  // A negative NTSTATUS is a failure.
  if (status < 0)
    throw std::system_error(status, Platform::Win32Category(), "Failed to query system code integrity information");
  return (info.CodeIntegrityOptions & CODEINTEGRITY_OPTION_TESTSIGN) != 0;
}

// The sum of the content sizes the frames declare; none when a frame declares
// none or cannot be read (decompressing then tells why).
std::optional<unsigned long long> DeclaredSize(const std::vector<unsigned char>& data) {
  unsigned long long total = 0;
  for (std::size_t at = 0; at < data.size();) {
    const unsigned long long size = ZSTD_getFrameContentSize(data.data() + at, data.size() - at);
    const std::size_t frame = ZSTD_findFrameCompressedSize(data.data() + at, data.size() - at);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame)) return std::nullopt;
    // The sum saturates instead of wrapping, so frames declaring huge sizes still exceed the
    // ceiling rather than summing to a small number.
    total = size > ~0ULL - total ? ~0ULL : total + size;
    // The compressed frame size moves the cursor to the next frame, so multi-frame bodies are
    // summed.
    at += frame;
  }
  return total;
}

}  // namespace

ContainerVersion ParseContainerVersion(const std::string& text) {
  std::istringstream in(text);
  std::uint32_t numbers[4] = {};
  char dots[3] = {};
  in >> numbers[0] >> dots[0] >> numbers[1] >> dots[1] >> numbers[2] >> dots[2] >> numbers[3];
  bool valid = !in.fail() || in.eof();
  for (auto n : numbers) valid = valid && n <= 0xFFFF;
  for (char c : dots) valid = valid && c == '.';
  if (!valid) Fail("The container version has wrong format");
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

void Compression::Compress(std::vector<unsigned char>& data) {
  // compressBound sizes the buffer so a single call always has room.
  std::vector<unsigned char> out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_maxCLevel());
  if (ZSTD_isError(size)) FailCorrupted(fmt::format("Error during stream compression, code: {}", ZSTD_getErrorName(size)));
  out.resize(size);
  data = std::move(out);
}

void Compression::Decompress(std::vector<unsigned char>& data) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) FailCorrupted("Can't initialize zstd");
  // Empty input is returned unchanged without error; Load then reports it as corrupted.
  if (data.empty()) return;
  auto fail = [](const std::string& reason) { FailCorrupted("Error during stream decompression: " + reason); };
  // The decoder keeps a window of the size the frame asks for: no frame within
  // the ceiling needs one larger than the ceiling.
  int windowLog = 10;  // the smallest window zstd knows
  while (windowLog < 31 && (std::size_t{1} << windowLog) < m_maxContent) ++windowLog;
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLog);

  // A declared size is only a claim: it lowers the bound, and output past it fails.
  // The output grows with what really comes out, so a false claim costs nothing.
  std::size_t limit = m_maxContent;
  // A declared total above the ceiling fails before anything is decoded.
  if (const auto declared = DeclaredSize(data)) {
    if (*declared > limit) fail(fmt::format("the content would exceed {} bytes", limit));
    limit = static_cast<std::size_t>(*declared);
  }

  // The first buffer is eight times the input, at least 64 KiB, and never above the limit, e.g. 10
  // KiB of input starts at 80 KiB.
  std::vector<unsigned char> result(std::min(limit, std::max<std::size_t>(data.size() * 8, 64 * 1024)));
  std::size_t produced = 0;
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  for (;;) {
    // The buffer doubles only when full and never past the limit.
    if (produced == result.size() && result.size() < limit)
      result.resize(std::min(limit, std::max<std::size_t>(result.size() * 2, 64 * 1024)));
    // Once the bound is reached, one more byte of room tells whether anything is left.
    unsigned char probe = 0;
    const bool full = produced == result.size();
    ZSTD_outBuffer output = full ? ZSTD_outBuffer{&probe, 1, 0}
                                 : ZSTD_outBuffer{result.data() + produced, result.size() - produced, 0};
    const size_t pending = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(pending)) fail(ZSTD_getErrorName(pending));
    // Any byte produced into the probe means the content runs past the limit.
    if (full && output.pos != 0) fail(fmt::format("the content exceeds {} bytes", limit));
    produced += full ? 0 : output.pos;
    // Done only when all input is consumed and the decoder reports no frame in progress.
    if (input.pos == input.size && pending == 0) break;
    // With input exhausted, a decoder that still wants data but left output room got a truncated
    // frame.
    if (input.pos == input.size && output.pos < output.size)
      // A frame cut short: never hand out part of the content.
      fail(ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_srcSize_wrong)));
  }
  result.resize(produced);
  data = std::move(result);
}

ContainerFile::ContainerFile(std::string path) : m_path(std::move(path)) {}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey, const std::string& fallbackPublicKey,
                                                  bool allowFallback) {
  // A cached result is returned without rereading the file or checking the keys again.
  if (!m_content.empty()) return m_content;
  std::vector<unsigned char> content;
  try {
    EncryptedContainer primary(publicKey);
    content = Load(primary);
  } catch (const std::runtime_error& error) {
    // Only a signature mismatch may retry with the fallback key, and only when allowed and a key
    // is given; open, header, decrypt and decompress errors are rethrown.
    if (!EqualsNoCase(error.what(), kSignatureMismatch) || !allowFallback || fallbackPublicKey.empty()) throw;
    EncryptedContainer fallback(fallbackPublicKey);
    content = Load(fallback);
  }
  m_content = std::move(content);
  return m_content;
}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey, const std::string& fallbackPublicKey) {
  // Fallback permission comes from the machine's test-signing state, and that query itself may
  // throw.
  return GetData(publicKey, fallbackPublicKey, TestSigningEnabled());
}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey) {
  if (!m_content.empty()) return m_content;
  return GetData(publicKey, std::string(), false);
}

std::string ContainerFile::GetPath() { return m_path; }

// The header is parsed before any signature check, so its values are available without a key.
// After a GetData call the header left by Load is reused.
std::string ContainerFile::GetValue(const std::string& key) {
  if (m_header.empty()) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(m_path, bytes)) Fail("Container file is broken, can't open it.");
    ReadHeader(AsText(bytes));
  }
  const auto it = m_header.find(key);
  if (it == m_header.end()) Fail(fmt::format("The container file does not have the key: {}", key));
  return it->second;
}

ContainerVersion ContainerFile::GetVersionNumber() { return ParseContainerVersion(GetVersion()); }

std::string ContainerFile::GetVersion() { return GetValue("Version"); }

// The returned length counts every line as if it ended in CR LF, including the "RDF" and "------"
// lines. For example, "Version: 1\r\n" and "Version: 1\n" both count 12. The line without ": "
// throws, so an empty line before the separator is an error.
std::uint64_t ContainerFile::ReadHeader(std::string_view bytes) {
  m_header.clear();
  std::uint64_t length = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    const bool hasCr = !line.empty() && line.back() == '\r';
    length += line.size() + 1 + (hasCr ? 0 : 1);
    if (hasCr) line.remove_suffix(1);
    if (line == "RDF") continue;
    if (line.starts_with("------")) break;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) Fail(fmt::format("Container header is broken: {}", line));
    m_header[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }
  return length;
}

std::vector<unsigned char> ContainerFile::Load(IEncryptedContainer& container) {
  m_header.clear();
  // One buffer all the way: the file, then its signed part, its body, the plaintext.
  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(m_path, bytes)) Fail("Container file is broken, can't open it.");
  const std::uint64_t headerLength = ReadHeader(AsText(bytes));

  if (bytes.size() <= 3) Fail("Container file is broken, can't read data.");
  // The signature is everything after the last CR LF.
  const auto separator = AsText(bytes).rfind("\r\n");
  // A separator at offset 0 leaves nothing signed.
  if (separator == std::string_view::npos || separator == 0) Fail("Container signature is broken");
  const std::vector<unsigned char> signature(bytes.begin() + static_cast<std::ptrdiff_t>(separator) + 2, bytes.end());
  bytes.resize(separator);
  if (!container.Verify(bytes, signature)) Fail(kSignatureMismatch);

  // Throws std::underflow_error when the header claims more bytes than the signed part holds.
  const std::uint64_t bodyLength = CheckedSubtract<std::uint64_t>(separator, headerLength);
  // The body is the tail of the signed part. For example, a 20-byte header with the separator at
  // 120 keeps the last 100 bytes.
  bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(bodyLength));
  container.Decrypt(bytes);
  if (IsCompressed(m_header)) Compression().Decompress(bytes);
  // Empty plaintext is refused even after a valid signature.
  if (bytes.empty()) FailCorrupted("The container file seems to be corrupted");
  return bytes;
}

std::vector<unsigned char> WriteContainer(const std::vector<std::pair<std::string, std::string>>& header,
                                          std::vector<unsigned char> content, const std::string& privateKey,
                                          const std::string& publicKey) {
  // The map serves only the "Compression" lookup; with duplicate keys the first wins there, while
  // the text below keeps every line.
  std::map<std::string, std::string> values(header.begin(), header.end());
  if (IsCompressed(values)) Compression().Compress(content);
  EncryptedContainer container(privateKey, publicKey);
  container.Encrypt(content);
  std::string text;
  for (const auto& [key, value] : header) text += key + ": " + value + "\r\n";
  text += "------\r\n";
  std::vector<unsigned char> file(text.begin(), text.end());
  file.insert(file.end(), content.begin(), content.end());
  std::vector<unsigned char> signature;
  // The signature covers header and body, exactly the bytes Load verifies before the final CR LF.
  container.Sign(file, signature);
  file.push_back('\r');
  file.push_back('\n');
  file.insert(file.end(), signature.begin(), signature.end());
  return file;
}

}  // namespace Velqa::EncryptedContainer
