#include "common/container_file.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <fstream>
#include <iterator>
#include <memory>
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

[[noreturn]] void FailCorrupted(const std::string& text) {
  throw std::system_error(kCorrupted, Platform::Win32Category(), text);
}

bool IsCompressed(const std::map<std::string, std::string>& header) {
  const auto it = header.find("Compression");
  return it == header.end() || it->second.find("none") == std::string::npos;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return StringToLowerCopy(a) == StringToLowerCopy(b);
}

// The whole file, read once: the signature is checked and the body taken from the same bytes.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(Utf8ToWideSimple(path), host)) return false;
  std::ifstream in(host, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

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
  SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof(info), 0};
  const NTSTATUS status = query(SystemCodeIntegrityInformation, &info, sizeof(info), nullptr);
  if (status < 0)
    throw std::system_error(status, Platform::Win32Category(), "Failed to query system code integrity information");
  return (info.CodeIntegrityOptions & CODEINTEGRITY_OPTION_TESTSIGN) != 0;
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
  std::vector<unsigned char> out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_maxCLevel());
  if (ZSTD_isError(size)) FailCorrupted(fmt::format("Error during stream compression, code: {}", ZSTD_getErrorName(size)));
  out.resize(size);
  data = std::move(out);
}

void Compression::Decompress(std::vector<unsigned char>& data) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) FailCorrupted("Can't initialize zstd");
  std::vector<unsigned char> result;
  if (data.empty()) {
    data = std::move(result);
    return;
  }
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  std::vector<unsigned char> window(data.size());
  size_t pending = 1;
  // Go on while input is left or the last call filled the window: zstd may still
  // hold output once all input is consumed.
  while (input.pos < input.size || pending != 0) {
    ZSTD_outBuffer output{window.data(), window.size(), 0};
    pending = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(pending))
      FailCorrupted(fmt::format("Error during stream decompression: {}", ZSTD_getErrorName(pending)));
    result.insert(result.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(output.pos));
    if (input.pos == input.size && output.pos < output.size && pending != 0)
      // A frame cut short: never hand out part of the content.
      FailCorrupted(fmt::format("Error during stream decompression: {}",
                                ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_srcSize_wrong))));
  }
  data = std::move(result);
}

ContainerFile::ContainerFile(std::string path) : m_path(std::move(path)) {}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey, const std::string& fallbackPublicKey,
                                                  bool allowFallback) {
  if (!m_content.empty()) return m_content;
  std::vector<unsigned char> content;
  try {
    EncryptedContainer primary(publicKey);
    content = Load(primary);
  } catch (const std::runtime_error& error) {
    if (!EqualsNoCase(error.what(), kSignatureMismatch) || !allowFallback || fallbackPublicKey.empty()) throw;
    EncryptedContainer fallback(fallbackPublicKey);
    content = Load(fallback);
  }
  m_content = content;
  return content;
}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey, const std::string& fallbackPublicKey) {
  return GetData(publicKey, fallbackPublicKey, TestSigningEnabled());
}

std::vector<unsigned char> ContainerFile::GetData(const std::string& publicKey) {
  if (!m_content.empty()) return m_content;
  return GetData(publicKey, std::string(), false);
}

std::string ContainerFile::GetPath() { return m_path; }

std::string ContainerFile::GetValue(const std::string& key) {
  if (m_header.empty()) {
    std::string bytes;
    if (!ReadWholeFile(m_path, bytes)) Fail("Container file is broken, can't open it.");
    ReadHeader(bytes);
  }
  const auto it = m_header.find(key);
  if (it == m_header.end()) Fail(fmt::format("The container file does not have the key: {}", key));
  return it->second;
}

ContainerVersion ContainerFile::GetVersionNumber() { return ParseContainerVersion(GetVersion()); }

std::string ContainerFile::GetVersion() { return GetValue("Version"); }

std::uint64_t ContainerFile::ReadHeader(const std::string& bytes) {
  m_header.clear();
  std::istringstream in(bytes);
  std::uint64_t length = 0;
  std::string line;
  while (std::getline(in, line)) {
    const bool hasCr = !line.empty() && line.back() == '\r';
    length += line.size() + 1 + (hasCr ? 0 : 1);
    if (hasCr) line.pop_back();
    if (line == "RDF") continue;
    if (line.size() > 5 && line.compare(0, 6, "------") == 0) break;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) Fail(fmt::format("Container header is broken: {}", line));
    m_header[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return length;
}

std::vector<unsigned char> ContainerFile::Load(IEncryptedContainer& container) {
  m_header.clear();
  std::string bytes;
  if (!ReadWholeFile(m_path, bytes)) Fail("Container file is broken, can't open it.");
  const std::uint64_t headerLength = ReadHeader(bytes);

  if (bytes.size() <= 3) Fail("Container file is broken, can't read data.");
  const auto separator = bytes.rfind("\r\n");
  if (separator == std::string::npos || separator == 0) Fail("Container signature is broken");
  const std::vector<unsigned char> signedPart(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(separator));
  const std::vector<unsigned char> signature(bytes.begin() + static_cast<std::ptrdiff_t>(separator) + 2, bytes.end());
  if (!container.Verify(signedPart, signature)) Fail(kSignatureMismatch);

  const std::uint64_t bodyLength = CheckedSubtract<std::uint64_t>(separator, headerLength);
  std::vector<unsigned char> content(signedPart.begin() + static_cast<std::ptrdiff_t>(headerLength),
                                     signedPart.begin() + static_cast<std::ptrdiff_t>(headerLength + bodyLength));
  container.Decrypt(content);
  if (IsCompressed(m_header)) Compression().Decompress(content);
  if (content.empty()) FailCorrupted("The container file seems to be corrupted");
  return content;
}

std::vector<unsigned char> WriteContainer(const std::vector<std::pair<std::string, std::string>>& header,
                                          std::vector<unsigned char> content, const std::string& privateKey,
                                          const std::string& publicKey) {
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
  container.Sign(file, signature);
  file.push_back('\r');
  file.push_back('\n');
  file.insert(file.end(), signature.begin(), signature.end());
  return file;
}

}  // namespace Velqa::EncryptedContainer
