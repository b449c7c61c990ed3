#pragma once
// The hashing, cipher and archive stages of the data path. Each wraps the stream
// buffer below it (towards the file) and is a stream buffer itself. Narrow stages
// move bytes, wide ones 16-bit units; segment sizes are bytes for both widths, so
// a wide stage cuts its segments at 5120 units. The cipher and hash state belong
// to the owning parser: a stage keeps pointers, so it sees borrowed values too.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/archive_writer.h"
#include "telemetry_sdk/core/error_code.h"

namespace Velqa::Telemetry {

inline constexpr std::size_t kPlainSegment = 10240;
inline constexpr std::size_t kCipherSegment = 10256;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kAesBlock = 16;

inline constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
// What a cipher call that OpenSSL refuses (a bad padding among others) reports.
inline constexpr NTSTATUS kStatusDataError = static_cast<NTSTATUS>(0xC000003E);

// AES-256-CBC as a keyed algorithm: the key, the IV of the file and the chaining
// value that every call continues from.
struct CipherState {
  bool algorithm = false;  // the cipher is available
  bool keyReady = false;   // the key is set
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, kIvSize> iv{};
  std::array<std::uint8_t, kIvSize> chain{};

  void Clear();
};

// One encryption or decryption with PKCS#7 padding per call, continuing the chain
// from the last cipher block of the call before. `output` needs room for
// (length rounded down to 16) + 16 bytes; `written` gets the length produced.
NTSTATUS AesCbcCall(CipherState& cipher, bool encrypt, const std::uint8_t* input, std::size_t length,
                    std::uint8_t* output, std::size_t& written);

// The running SHA-256 of a parser; `error` is the first hashing failure.
struct HashState {
  bool enabled = false;
  EVP_MD_CTX* context = nullptr;
  DWORD error = 0;

  // Adds the bytes unless a failure was recorded or no hash exists; a failure is recorded.
  void Add(const void* bytes, std::size_t length);
  // With the flag test of the cipher stages and the block reader.
  void AddIfEnabled(const void* bytes, std::size_t length) {
    if (enabled) Add(bytes, length);
  }
};

template <typename Char>
class SHA256InputFilter : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  SHA256InputFilter(std::basic_streambuf<Char>* below, std::uint64_t dataSize, HashState* hash);
  ~SHA256InputFilter() override;

 protected:
  typename Traits::int_type underflow() override;
  typename Traits::int_type overflow(typename Traits::int_type) override { return Traits::eof(); }
  typename Traits::int_type pbackfail(typename Traits::int_type) override { return Traits::eof(); }
  std::basic_streambuf<Char>* setbuf(Char* buffer, std::streamsize size) override;
  int sync() override;

 private:
  std::basic_streambuf<Char>* m_below;
  std::uint64_t m_left;
  std::vector<Char> m_block;
  HashState* m_hash;
};

template <typename Char>
class DecryptingInputFilter : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  // `dataSize` is in bytes for both widths.
  DecryptingInputFilter(std::basic_streambuf<Char>* below, std::uint64_t dataSize, CipherState* cipher,
                        HashState* hash);
  ~DecryptingInputFilter() override;
  NTSTATUS Status() const { return m_status; }

 protected:
  typename Traits::int_type underflow() override;
  typename Traits::int_type overflow(typename Traits::int_type) override { return Traits::eof(); }
  typename Traits::int_type pbackfail(typename Traits::int_type) override { return Traits::eof(); }
  std::basic_streambuf<Char>* setbuf(Char* buffer, std::streamsize size) override;
  int sync() override;

 private:
  std::basic_streambuf<Char>* m_below;
  std::uint64_t m_left;
  NTSTATUS m_status = 0;
  std::vector<Char> m_segment;
  CipherState* m_cipher;
  HashState* m_hash;
};

template <typename Char>
class SHA256OutputFilter : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  SHA256OutputFilter(std::basic_streambuf<Char>* below, HashState* hash);
  ~SHA256OutputFilter() override;

 protected:
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  typename Traits::int_type pbackfail(typename Traits::int_type) override { return Traits::eof(); }
  typename Traits::int_type underflow() override { return Traits::eof(); }
  int sync() override;

 private:
  std::basic_streambuf<Char>* m_below;
  std::vector<Char> m_block;
  HashState* m_hash;
  std::uint64_t m_passed = 0;
};

template <typename Char>
class EncryptingOutputFilter : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  // The IV written at the end is the cipher state's: the owning parser's field.
  EncryptingOutputFilter(std::basic_streambuf<Char>* below, std::uint64_t* byteCounter, CipherState* cipher,
                         HashState* hash);
  ~EncryptingOutputFilter() override;
  NTSTATUS Status() const { return m_status; }

 protected:
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  typename Traits::int_type pbackfail(typename Traits::int_type) override { return Traits::eof(); }
  typename Traits::int_type underflow() override { return Traits::eof(); }
  int sync() override;

 private:
  bool WriteBelow(const std::uint8_t* bytes, std::size_t length);
  void WriteIv();

  std::basic_streambuf<Char>* m_below;
  std::uint64_t* m_counter;
  NTSTATUS m_status = 0;
  std::vector<Char> m_plain;
  std::vector<std::uint8_t> m_cipherText;
  CipherState* m_cipher;
  HashState* m_hash;
};

template <typename Char>
class ArchiveOutputFilter : public std::basic_streambuf<Char> {
 public:
  using Traits = std::char_traits<Char>;
  ArchiveOutputFilter(std::basic_streambuf<Char>* below, std::uint64_t* byteCounter, const std::string* entryName,
                      const std::uint64_t* entrySize, std::shared_ptr<ArchiveDestination> source,
                      std::shared_ptr<ArchiveWriter> writer);
  ~ArchiveOutputFilter() override;
  // Drops the pending entry and the archive bytes; nothing of the archive reaches the file.
  void Discard();
  bool Failed() const { return m_failed; }

 protected:
  typename Traits::int_type overflow(typename Traits::int_type character) override;
  typename Traits::int_type pbackfail(typename Traits::int_type) override { return Traits::eof(); }
  typename Traits::int_type underflow() override { return Traits::eof(); }
  int sync() override;

 private:
  std::basic_streambuf<Char>* m_below;
  std::uint64_t* m_counter;
  std::vector<Char> m_entry;
  const std::string* m_entryName;
  const std::uint64_t* m_entrySize;
  std::shared_ptr<ArchiveDestination> m_source;
  std::shared_ptr<ArchiveWriter> m_writer;
  bool m_failed = false;
};

extern template class SHA256InputFilter<char>;
extern template class SHA256InputFilter<char16_t>;
extern template class DecryptingInputFilter<char>;
extern template class DecryptingInputFilter<char16_t>;
extern template class SHA256OutputFilter<char>;
extern template class SHA256OutputFilter<char16_t>;
extern template class EncryptingOutputFilter<char>;
extern template class EncryptingOutputFilter<char16_t>;
extern template class ArchiveOutputFilter<char>;
extern template class ArchiveOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
