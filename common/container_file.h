#pragma once
// Container files: a text header of "key: value" lines up to a "------" line, an
// encrypted (and usually zstd-compressed) body, then CR LF and a signature over
// everything before it. Header values are readable without a key; the body only
// after the signature has been checked.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Velqa::EncryptedContainer {

class IEncryptedContainer;

struct ContainerVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t build = 0;
  std::uint64_t revision = 0;
};

// Four numbers up to 65535 joined by '.'; text after the fourth is ignored.
ContainerVersion ParseContainerVersion(const std::string& text);

class ICompression {
 public:
  virtual ~ICompression() = default;
  virtual void Compress(std::vector<unsigned char>& data) = 0;
  virtual void Decompress(std::vector<unsigned char>& data) = 0;
};

// Containers carry rule and settings sets: a body that unpacks past this is refused.
inline constexpr std::size_t kMaxContainerContent = std::size_t{64} << 20;

class Compression : public ICompression {
 public:
  explicit Compression(std::size_t maxContent = kMaxContainerContent) : m_maxContent(maxContent) {}

  // One zstd frame at the maximum level.
  void Compress(std::vector<unsigned char>& data) override;
  // Fails (system error 1392) rather than produce more than the frames declare
  // or more than the ceiling given at construction.
  void Decompress(std::vector<unsigned char>& data) override;

 private:
  std::size_t m_maxContent;
};

class IContainerFile {
 public:
  virtual ~IContainerFile() = default;
  virtual std::vector<unsigned char> GetData(const std::string& publicKey, const std::string& fallbackPublicKey,
                                             bool allowFallback) = 0;
  // The fallback key is allowed only when the machine runs with test signing.
  virtual std::vector<unsigned char> GetData(const std::string& publicKey, const std::string& fallbackPublicKey) = 0;
  virtual std::vector<unsigned char> GetData(const std::string& publicKey) = 0;
  virtual std::string GetPath() = 0;
  virtual std::string GetValue(const std::string& key) = 0;
  virtual ContainerVersion GetVersionNumber() = 0;
  virtual std::string GetVersion() = 0;
};

class ContainerFile : public IContainerFile {
 public:
  // The path is the UTF-8 Windows path of the file; nothing is read yet.
  explicit ContainerFile(std::string path);

  std::vector<unsigned char> GetData(const std::string& publicKey, const std::string& fallbackPublicKey,
                                     bool allowFallback) override;
  std::vector<unsigned char> GetData(const std::string& publicKey, const std::string& fallbackPublicKey) override;
  std::vector<unsigned char> GetData(const std::string& publicKey) override;
  std::string GetPath() override;
  std::string GetValue(const std::string& key) override;
  ContainerVersion GetVersionNumber() override;
  std::string GetVersion() override;

 private:
  std::vector<unsigned char> Load(IEncryptedContainer& container);
  std::uint64_t ReadHeader(std::string_view bytes);

  std::vector<unsigned char> m_content;
  std::string m_path;
  std::map<std::string, std::string> m_header;
};

// The producer side, the inverse of the reader, for tools and tests: the header
// lines (among them "Version" and "Compression"), then the body compressed unless
// "Compression" contains "none", encrypted and signed.
std::vector<unsigned char> WriteContainer(const std::vector<std::pair<std::string, std::string>>& header,
                                          std::vector<unsigned char> content, const std::string& privateKey,
                                          const std::string& publicKey);

}  // namespace Velqa::EncryptedContainer
