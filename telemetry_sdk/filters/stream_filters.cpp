/*
 * Implements the hashing, cipher and archive stream buffers. Input stages pull units from the
 * buffer below in segments, hash or decrypt them, and expose the result as their read area. Output
 * stages set no put area, so every written unit reaches overflow, which collects it and passes
 * full segments on. AesCbcCall pads every call separately, so a 10240-byte plain segment becomes
 * 10256 cipher bytes, which is the amount the decrypting stage reads per refill. Calls made in
 * order continue one CBC chain and one digest through the shared state pointers, and destructors
 * write whatever is still pending.
 */
#include "telemetry_sdk/filters/stream_filters.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/core/last_error.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Exposes the vector's storage as bytes for the OpenSSL calls; the caller counts the length in
// bytes.
template <typename Char>
const std::uint8_t* Bytes(const std::vector<Char>& units) {
  return reinterpret_cast<const std::uint8_t*>(units.data());
}

// Gives the unread unit back below, empties the read area and flushes below.
template <typename Char>
int GiveBackAndFlush(std::basic_streambuf<Char>* below, Char* next, Char* end) {
  // With nothing below there is nothing to return or flush, and that counts as success.
  if (!below) return 0;
  if (next && next < end) below->sputbackc(*next);
  return below->pubsync() == -1 ? -1 : 0;
}

}  // namespace

void CipherState::Clear() {
  // OPENSSL_cleanse wipes the secrets in a way the compiler may not drop. Clearing the flags makes
  // AesCbcCall refuse until the algorithm and key are set again.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  OPENSSL_cleanse(chain.data(), chain.size());
  algorithm = false;
  keyReady = false;
}

NTSTATUS AesCbcCall(CipherState& cipher, bool encrypt, const std::uint8_t* input, std::size_t length,
                    std::uint8_t* output, std::size_t& written) {
  written = 0;
  if (!cipher.algorithm || !cipher.keyReady) return kStatusInvalidHandle;
  // Decryption takes only whole, non-empty blocks, since padded CBC output is always a multiple of
  // 16 bytes.
  if (!encrypt && (length == 0 || length % kAesBlock != 0)) return static_cast<NTSTATUS>(0xC0000206);
  // Each call gets a fresh context seeded with chain as its IV, so consecutive calls continue one
  // chain even though each pads on its own.
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return static_cast<NTSTATUS>(0xC0000017);
  std::array<std::uint8_t, kIvSize> nextChain{};
  // Decryption continues from the input's last block, which the output may overwrite.
  if (!encrypt) std::memcpy(nextChain.data(), input + length - kAesBlock, kAesBlock);
  int first = 0;
  int last = 0;
  // Any refusal, such as a bad padding at the final step, returns kStatusDataError and leaves
  // chain untouched.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, cipher.key.data(), cipher.chain.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(context.get(), output, &first, input, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(context.get(), output + first, &last) != 1)
    return kStatusDataError;
  written = static_cast<std::size_t>(first) + static_cast<std::size_t>(last);
  // Padding adds 1 to 16 bytes, so encryption always produces at least one block, and its last 16
  // bytes become the next chain. For a 10240-byte input, written is 10256.
  if (encrypt) std::memcpy(nextChain.data(), output + written - kAesBlock, kAesBlock);
  cipher.chain = nextChain;
  return 0;
}

void HashState::Add(const void* bytes, std::size_t length) {
  // After the first failure, further bytes are ignored, so error keeps the first cause.
  if (error != 0 || !context || length == 0) return;
  if (EVP_DigestUpdate(context, bytes, length) != 1) {
    error = ERROR_INVALID_PARAMETER;
    SetLastError(error);
  }
}

// ---- SHA256InputFilter ----

template <typename Char>
SHA256InputFilter<Char>::SHA256InputFilter(std::basic_streambuf<Char>* below, std::uint64_t dataSize, HashState* hash)
    : m_below(below), m_left(dataSize), m_hash(hash) {
  // A refill holds at most kPlainSegment units; in this stage m_left counts units.
  m_block.reserve(kPlainSegment);
}

template <typename Char>
SHA256InputFilter<Char>::~SHA256InputFilter() {
  GiveBackAndFlush(m_below, this->gptr(), this->egptr());
}

template <typename Char>
typename SHA256InputFilter<Char>::Traits::int_type SHA256InputFilter<Char>::underflow() {
  // A recorded hash failure ends reading at once, so no unhashed block is handed up.
  if (m_hash && m_hash->error != 0) return Traits::eof();
  if (this->gptr() && this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
  if (!m_below) return Traits::eof();
  m_block.clear();
  while (m_left > 0 && m_block.size() < kPlainSegment) {
    const auto unit = m_below->sbumpc();
    if (Traits::eq_int_type(unit, Traits::eof())) break;
    m_block.push_back(Traits::to_char_type(unit));
    --m_left;
  }
  if (m_block.empty()) return Traits::eof();
  // Each block is hashed when it is fetched, before it is exposed, whether or not the reader
  // consumes all of it.
  if (m_hash) m_hash->Add(m_block.data(), m_block.size() * sizeof(Char));
  this->setg(m_block.data(), m_block.data(), m_block.data() + m_block.size());
  return Traits::to_int_type(m_block.front());
}

template <typename Char>
std::basic_streambuf<Char>* SHA256InputFilter<Char>::setbuf(Char* buffer, std::streamsize size) {
  // Only the stream below gets the buffer; this stage keeps reading into its own vector.
  if (m_below) m_below->pubsetbuf(buffer, size);
  return this;
}

template <typename Char>
int SHA256InputFilter<Char>::sync() {
  const int result = GiveBackAndFlush(m_below, this->gptr(), this->egptr());
  // An empty read area makes the next read call underflow, which refills from the stream below.
  this->setg(nullptr, nullptr, nullptr);
  return result;
}

// ---- DecryptingInputFilter ----

template <typename Char>
DecryptingInputFilter<Char>::DecryptingInputFilter(std::basic_streambuf<Char>* below, std::uint64_t dataSize,
                                                   CipherState* cipher, HashState* hash)
    : m_below(below), m_left(dataSize), m_cipher(cipher), m_hash(hash) {
  // Each refill takes up to kCipherSegment bytes (10256 bytes, or 5128 wide units). That matches
  // what EncryptingOutputFilter writes for one full plain segment.
  m_segment.reserve(kCipherSegment / sizeof(Char));
}

template <typename Char>
DecryptingInputFilter<Char>::~DecryptingInputFilter() {
  GiveBackAndFlush(m_below, this->gptr(), this->egptr());
}

template <typename Char>
typename DecryptingInputFilter<Char>::Traits::int_type DecryptingInputFilter<Char>::underflow() {
  // m_status is sticky. After one failed decryption, every later read reports end of stream, and
  // Status gives the cause.
  if (m_status != 0) return Traits::eof();
  if (this->gptr() && this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
  if (!m_below || !m_cipher) return Traits::eof();
  constexpr std::size_t kSegmentUnits = kCipherSegment / sizeof(Char);
  m_segment.clear();
  // m_left counts bytes, so a unit is taken only while a whole unit remains.
  while (m_left >= sizeof(Char) && m_segment.size() < kSegmentUnits) {
    const auto unit = m_below->sbumpc();
    if (Traits::eq_int_type(unit, Traits::eof())) break;
    m_segment.push_back(Traits::to_char_type(unit));
    m_left -= sizeof(Char);
  }
  if (m_segment.empty()) return Traits::eof();
  auto* bytes = reinterpret_cast<std::uint8_t*>(m_segment.data());
  const std::size_t length = m_segment.size() * sizeof(Char);
  std::size_t plain = 0;
  // Decrypts in place; AesCbcCall copies the last cipher block before the output overwrites it.
  m_status = AesCbcCall(*m_cipher, false, bytes, length, bytes, plain);
  if (m_status != 0) return Traits::eof();
  // The plain text is shorter by the padding. For 10256 bytes in, 10240 come out, and the segment
  // shrinks to that.
  if (plain <= length) m_segment.resize(plain / sizeof(Char));
  if (m_hash) m_hash->AddIfEnabled(m_segment.data(), m_segment.size() * sizeof(Char));
  // A segment that was all padding yields nothing and is reported as end of stream.
  if (m_segment.empty()) return Traits::eof();
  this->setg(m_segment.data(), m_segment.data(), m_segment.data() + m_segment.size());
  return Traits::to_int_type(m_segment.front());
}

template <typename Char>
std::basic_streambuf<Char>* DecryptingInputFilter<Char>::setbuf(Char* buffer, std::streamsize size) {
  if (m_below) m_below->pubsetbuf(buffer, size);
  return this;
}

template <typename Char>
int DecryptingInputFilter<Char>::sync() {
  const int result = GiveBackAndFlush(m_below, this->gptr(), this->egptr());
  this->setg(nullptr, nullptr, nullptr);
  return result;
}

// ---- SHA256OutputFilter ----

template <typename Char>
SHA256OutputFilter<Char>::SHA256OutputFilter(std::basic_streambuf<Char>* below, HashState* hash)
    : m_below(below), m_hash(hash) {
  m_block.reserve(kPlainSegment);
}

template <typename Char>
SHA256OutputFilter<Char>::~SHA256OutputFilter() {
  // The last partial block is hashed and written here, so the digest and the data below are
  // complete only once the stage is destroyed.
  if (m_block.empty()) return;
  if (m_hash) m_hash->Add(m_block.data(), m_block.size() * sizeof(Char));
  if (m_below) {
    m_below->sputn(m_block.data(), static_cast<std::streamsize>(m_block.size()));
    m_below->pubsync();
  }
}

template <typename Char>
typename SHA256OutputFilter<Char>::Traits::int_type SHA256OutputFilter<Char>::overflow(
    typename Traits::int_type character) {
  if (Traits::eq_int_type(character, Traits::eof())) return 0;
  try {
    m_block.push_back(Traits::to_char_type(character));
  } catch (const std::exception& error) {
    LogMessage(L"[e] [SHA256OutputFilter]: Exception: %S", error.what());
    return Traits::eof();
  }
  // Units collect until a full kPlainSegment block, which is hashed and then passed below in one
  // sputn.
  if (m_block.size() < kPlainSegment) return character;
  if (m_hash) m_hash->Add(m_block.data(), m_block.size() * sizeof(Char));
  const std::streamsize taken =
      m_below ? m_below->sputn(m_block.data(), static_cast<std::streamsize>(m_block.size())) : 0;
  // On a short write, the units taken are counted and removed, the rest stays in m_block, and eof
  // is returned.
  if (taken < static_cast<std::streamsize>(m_block.size())) {
    m_passed += static_cast<std::uint64_t>(std::max<std::streamsize>(taken, 0));
    m_block.erase(m_block.begin(), m_block.begin() + std::max<std::streamsize>(taken, 0));
    return Traits::eof();
  }
  m_block.clear();
  m_passed += kPlainSegment;
  return character;
}

template <typename Char>
int SHA256OutputFilter<Char>::sync() {
  if (m_below) m_below->pubsync();
  // Reports the units accepted so far, both passed below and still pending, narrowed to int.
  return static_cast<int>(m_passed + m_block.size());
}

// ---- EncryptingOutputFilter ----

template <typename Char>
EncryptingOutputFilter<Char>::EncryptingOutputFilter(std::basic_streambuf<Char>* below, std::uint64_t* byteCounter,
                                                     CipherState* cipher, HashState* hash)
    : m_below(below), m_counter(byteCounter), m_cipher(cipher), m_hash(hash) {
  // m_cipherText has kCipherSegment bytes: one plain segment plus the whole padding block that
  // AesCbcCall adds to it.
  m_plain.reserve(kCipherSegment / sizeof(Char));
  m_cipherText.resize(kCipherSegment);
}

template <typename Char>
bool EncryptingOutputFilter<Char>::WriteBelow(const std::uint8_t* bytes, std::size_t length) {
  if (!m_below) return false;
  // Lengths are multiples of 16 bytes, so whole units in both widths.
  const std::streamsize units = static_cast<std::streamsize>(length / sizeof(Char));
  return m_below->sputn(reinterpret_cast<const Char*>(bytes), units) == units;
}

template <typename Char>
void EncryptingOutputFilter<Char>::WriteIv() {
  m_status = m_cipher && WriteBelow(m_cipher->iv.data(), kIvSize) ? 0 : kStatusNotSupported;
}

template <typename Char>
EncryptingOutputFilter<Char>::~EncryptingOutputFilter() {
  // After a failure nothing more is written, not even the IV, and the stream below is not flushed.
  if (m_status != 0) return;
  try {
    // With no tail only the IV is written. Otherwise the tail is encrypted and written first, and
    // the IV always ends the output.
    if (m_plain.empty()) {
      WriteIv();
    } else {
      if (m_counter) *m_counter += m_plain.size();
      const std::size_t length = m_plain.size() * sizeof(Char);
      if (m_hash) m_hash->AddIfEnabled(m_plain.data(), length);
      // Sizes the buffer for the padded tail. For 100 bytes, 100 / 16 * 16 + 16 = 112, which is
      // exactly what PKCS#7 padding yields.
      m_cipherText.resize(length / kAesBlock * kAesBlock + kAesBlock);
      std::size_t written = 0;
      m_status = m_cipher ? AesCbcCall(*m_cipher, true, Bytes(m_plain), length, m_cipherText.data(), written)
                          : kStatusInvalidHandle;
      if (m_status == 0) {
        if (WriteBelow(m_cipherText.data(), written))
          WriteIv();
        else
          m_status = kStatusNotSupported;
      }
    }
  } catch (const std::exception& error) {
    LogMessage(L"[e] [EncryptingOutputFilter]: Exception: %S", error.what());
  }
  if (m_below) m_below->pubsync();
}

template <typename Char>
typename EncryptingOutputFilter<Char>::Traits::int_type EncryptingOutputFilter<Char>::overflow(
    typename Traits::int_type character) {
  if (Traits::eq_int_type(character, Traits::eof())) return Traits::eof();
  if (m_status != 0) return Traits::eof();
  try {
    m_plain.push_back(Traits::to_char_type(character));
  } catch (const std::exception& error) {
    LogMessage(L"[e] [EncryptingOutputFilter]: Exception: %S", error.what());
    return Traits::eof();
  }
  // A segment is kPlainSegment bytes: 10240 narrow units or 5120 wide ones.
  constexpr std::size_t kSegmentUnits = kPlainSegment / sizeof(Char);
  if (m_plain.size() < kSegmentUnits) return character;
  // The plain text is hashed, not the cipher text.
  if (m_hash) m_hash->AddIfEnabled(m_plain.data(), kPlainSegment);
  std::size_t written = 0;
  m_status = m_cipher ? AesCbcCall(*m_cipher, true, Bytes(m_plain), kPlainSegment, m_cipherText.data(), written)
                      : kStatusInvalidHandle;
  if (m_status != 0) return Traits::eof();
  if (!WriteBelow(m_cipherText.data(), written)) {
    m_status = kStatusNotSupported;
    return Traits::eof();
  }
  m_plain.clear();
  // The counter grows by units, and only after the segment has been written below.
  if (m_counter) *m_counter += kSegmentUnits;
  return character;
}

template <typename Char>
int EncryptingOutputFilter<Char>::sync() {
  if (m_below) m_below->pubsync();
  // Reports the units encrypted and written plus those still waiting in m_plain.
  return static_cast<int>((m_counter ? *m_counter : 0) + m_plain.size());
}

// ---- ArchiveOutputFilter ----

template <typename Char>
ArchiveOutputFilter<Char>::ArchiveOutputFilter(std::basic_streambuf<Char>* below, std::uint64_t* byteCounter,
                                               const std::string* entryName, const std::uint64_t* entrySize,
                                               std::shared_ptr<ArchiveDestination> source,
                                               std::shared_ptr<ArchiveWriter> writer)
    : m_below(below), m_counter(byteCounter), m_entryName(entryName), m_entrySize(entrySize),
      m_source(std::move(source)), m_writer(std::move(writer)) {
  // This is only an initial reservation. overflow never flushes, so the whole entry stays in
  // memory until destruction.
  m_entry.reserve(kPlainSegment);
}

template <typename Char>
void ArchiveOutputFilter<Char>::Discard() {
  // Emptying m_entry keeps the destructor from writing the entry.
  m_entry.clear();
  if (auto* buffer = m_source ? std::get_if<BufferSource>(m_source.get()) : nullptr) buffer->buffer.clear();
  // The writer must not put the archive's end into the buffer afterwards.
  if (m_writer) m_writer->Fail();
}

template <typename Char>
ArchiveOutputFilter<Char>::~ArchiveOutputFilter() {
  try {
    // The entry is written as one archive member whose size is its byte length; a short data write
    // sets Failed.
    if (!m_entry.empty() && m_writer) {
      const std::size_t length = m_entry.size() * sizeof(Char);
      m_writer->WriteHeader(m_entryName ? *m_entryName : std::string(), static_cast<std::int64_t>(length));
      if (m_writer->WriteData(m_entry.data(), length) != static_cast<la_ssize_t>(length)) m_failed = true;
    }
    auto* buffer = m_source ? std::get_if<BufferSource>(m_source.get()) : nullptr;
    // The archive is finished and copied below only for a BufferSource whose final is -1; for
    // other destinations the destructor stops after the entry.
    if (!buffer || buffer->final != -1) return;
    if (m_writer) m_writer->Finish();
    if (m_counter) *m_counter = buffer->buffer.size();
    if (buffer->buffer.empty() || !m_below) return;
    // The byte buffer goes below as units, so a wide stage writes size / 2 units.
    m_below->sputn(reinterpret_cast<const Char*>(buffer->buffer.data()),
                   static_cast<std::streamsize>(buffer->buffer.size() / sizeof(Char)));
    m_below->pubsync();
  } catch (const std::exception& error) {
    LogMessage(L"[e] [ArchiveOutputFilter]: Exception: %S", error.what());
  }
}

template <typename Char>
typename ArchiveOutputFilter<Char>::Traits::int_type ArchiveOutputFilter<Char>::overflow(
    typename Traits::int_type character) {
  if (Traits::eq_int_type(character, Traits::eof())) return Traits::eof();
  try {
    m_entry.push_back(Traits::to_char_type(character));
  } catch (const std::exception& error) {
    LogMessage(L"[e] [ArchiveOutputFilter]: Exception: %S", error.what());
    return Traits::eof();
  }
  return character;
}

template <typename Char>
int ArchiveOutputFilter<Char>::sync() {
  if (m_below) m_below->pubsync();
  // Reports whatever the counter holds; the destructor sets it to the archive's byte size.
  return static_cast<int>(m_counter ? *m_counter : 0);
}

// Both widths of every stage are instantiated here, matching the extern declarations, so other
// files do not instantiate them.
template class SHA256InputFilter<char>;
template class SHA256InputFilter<char16_t>;
template class DecryptingInputFilter<char>;
template class DecryptingInputFilter<char16_t>;
template class SHA256OutputFilter<char>;
template class SHA256OutputFilter<char16_t>;
template class EncryptingOutputFilter<char>;
template class EncryptingOutputFilter<char16_t>;
template class ArchiveOutputFilter<char>;
template class ArchiveOutputFilter<char16_t>;

}  // namespace Velqa::Telemetry
