// Protected data as stored: a blob of CryptProtectData's (anyone who can write a
// settings file may have changed it), its base64 text, and the stored proxy
// password. A changed blob never opens, the base64 sizes asked for are enough
// and round-trip, and a password protected for storage reads back as it was.

#include <memory>
#include <string>
#include <vector>

#include "common/conversion_exception.h"
#include "common/proxy_settings.h"
#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_target.h"
#include "platform/core/memory.h"
#include "platform/security/dpapi.h"
#include "platform/testing/temp_root.h"

namespace {

using Blob = std::unique_ptr<BYTE, HLOCAL (*)(HLOCAL)>;

std::vector<BYTE> Protect(const std::string& clear) {
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
  DATA_BLOB out{};
  FUZZ_CHECK(CryptProtectData(&in, L"fuzz", nullptr, nullptr, nullptr, 0, &out), "CryptProtectData failed");
  const Blob owned(out.pbData, LocalFree);
  return {out.pbData, out.pbData + out.cbData};
}

// The clear bytes, or nothing when the blob does not open.
bool Unprotect(const std::vector<BYTE>& blob, std::string& clear) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out)) return false;
  const Blob ownedData(out.pbData, LocalFree);
  const Blob ownedDescription(reinterpret_cast<BYTE*>(description), LocalFree);
  clear.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

std::wstring Base64(const std::vector<BYTE>& bytes, DWORD flags) {
  DWORD size = 0;
  FUZZ_CHECK(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size),
             "no base64 size");
  std::vector<wchar_t> text(size);
  FUZZ_CHECK(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(), &size),
             "base64 does not fit the size asked for");
  FUZZ_CHECK(size + 1 == text.size() && text[size] == L'\0', "base64 of another length than announced");
  return {text.data(), size};
}

// Decodes with the size asked for; false when the text is no base64.
bool FromBase64(const std::wstring& text, std::vector<BYTE>& bytes) {
  DWORD size = 0;
  if (!CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr))
    return false;
  bytes.assign(size + (size == 0), 0);
  DWORD given = size;
  FUZZ_CHECK(CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(),
                                  &given, nullptr, nullptr) && given == size,
             "base64 does not decode into the size asked for");
  bytes.resize(size);
  return true;
}

}  // namespace

TARVEX_FUZZ_TARGET(protected_blobs) {
  static Platform::Testing::TempSystemRoot root;
  static const std::vector<BYTE> sealed = Protect("proxy password");
  const std::string text(Fuzz::Text(data, size));

  // The input as a stored blob, as its base64 text and as the stored password.
  std::string clear;
  Unprotect({data, data + size}, clear);
  const std::wstring wide = Fuzz::Wide(text);
  std::vector<BYTE> decoded;
  if (FromBase64(wide, decoded)) Unprotect(decoded, clear);
  try {
    Velqa::UnprotectProxyPassword(text);
  } catch (const Velqa::ConversionException&) {  // text that is not UTF-8
  }

  // A sealed blob changed at one place, as the input says, does not open.
  Fuzz::Bytes bytes(data, size);
  std::vector<BYTE> changed = sealed;
  const auto at = bytes.Take<std::uint16_t>() % changed.size();
  const auto mask = bytes.Take<std::uint8_t>();
  changed[at] ^= mask;
  FUZZ_CHECK(!mask || !Unprotect(changed, clear), "a changed blob opened");

  // Base64 of the input reads back as the input.
  for (DWORD flags : {CRYPT_STRING_BASE64, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF}) {
    const std::vector<BYTE> input(data, data + size);
    FUZZ_CHECK(FromBase64(Base64(input, flags), decoded) && decoded == input, "base64 does not round-trip");
  }

  // A password protected for storage reads back as it was.
  if (!text.empty()) {
    try {
      const std::string stored = Velqa::ProtectProxyPassword(text);
      FUZZ_CHECK(!stored.empty(), "a password could not be protected");
      FUZZ_CHECK(Velqa::UnprotectProxyPassword(stored) == text, "a stored password reads back different");
    } catch (const Velqa::ConversionException&) {
    }
  }
  return 0;
}
