/*
 * Encrypts and decrypts setting values with Windows DPAPI, adding entropy read from the
 * configuration, so a blob only decrypts with the same entropy. ProtectSetting turns clear text
 * into a DPAPI blob and then into base64 text. UnprotectSetting undoes the two steps in reverse
 * order. Both read the entropy again on each call and pick user or machine scope through the same
 * flag helper, so a value must be unprotected with the scope it was protected with.
 */
#include "common/protected_settings.h"

#include <memory>
#include <vector>

#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/memory.h"
#include "platform/security/dpapi.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");

// The entropy that binds protected settings to this product: a setting, so it
// is no secret built into the program; its default keeps existing files readable.
constexpr const char* kEntropyKey = "ProxyPasswordEntropy";
constexpr const char* kDefaultEntropy = "5476785072787931";

// The setting must be exactly 16 hexadecimal digits of either case, decoded two digits per byte
// into 8 bytes; for example "0a" gives 0*16+10 = 10 and "FF" gives 15*16+15 = 255.
std::vector<BYTE> Entropy() {
  const std::string text = GetConfigStorage().Get(kEntropyKey, std::string(kDefaultEntropy));
  auto decode = [](const std::string& hex, std::vector<BYTE>& out) {
    if (hex.size() != 16) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
      const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      const int high = digit(hex[i]), low = digit(hex[i + 1]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return true;
  };
  std::vector<BYTE> entropy;
  // An invalid setting is logged and then replaced by the default text; decode clears the output
  // first, so no bytes from the failed attempt remain.
  if (!decode(text, entropy)) {
    Logging::LogWarning(g_log, "Setting {} is not 16 hexadecimal digits; the default is used", kEntropyKey);
    decode(kDefaultEntropy, entropy);
  }
  return entropy;
}

DWORD ScopeFlags(ProtectionScope scope) {
  // CRYPTPROTECT_UI_FORBIDDEN stops DPAPI from showing any prompt; Machine scope adds
  // CRYPTPROTECT_LOCAL_MACHINE, so any account on the machine can decrypt the blob.
  return CRYPTPROTECT_UI_FORBIDDEN | (scope == ProtectionScope::Machine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
}

}  // namespace

std::string ProtectSetting(const std::string& clear, ProtectionScope scope) {
  // Empty input gives empty output without a DPAPI call, which is the same result a failure gives.
  if (clear.empty()) return {};
  auto entropy = Entropy();
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), entropy.data()};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"", &extra, nullptr, nullptr, ScopeFlags(scope), &out)) return {};
  // DPAPI allocates out.pbData for the caller; this owner frees it with LocalFree on every return
  // path below.
  std::unique_ptr<BYTE, HLOCAL (*)(HLOCAL)> owned(out.pbData, LocalFree);
  DWORD size = 0;
  // The first call, with a null buffer, asks for the needed length in characters. The second call
  // fills the buffer and updates size to the written length, which the resize then keeps.
  if (!CryptBinaryToStringW(out.pbData, out.cbData, CRYPT_STRING_BASE64, nullptr, &size)) return {};
  std::wstring text(size, L'\0');
  if (!CryptBinaryToStringW(out.pbData, out.cbData, CRYPT_STRING_BASE64, text.data(), &size)) return {};
  text.resize(size);
  return WideToUtf8(text);
}

std::string UnprotectSetting(const std::string& encoded, ProtectionScope scope) {
  if (encoded.empty()) return {};
  const std::wstring text = Utf8ToWide(encoded);
  DWORD size = 0;
  // A length of 0 tells CryptStringToBinaryW that the text ends at its terminator. The first call
  // sizes the buffer and the second decodes into it.
  if (!CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) return {};
  std::vector<BYTE> blob(size);
  if (!CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, blob.data(), &size, nullptr, nullptr)) return {};
  auto entropy = Entropy();
  DATA_BLOB in{size, blob.data()};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), entropy.data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, ScopeFlags(scope), &out)) return {};
  // The clear text is copied into the string before LocalFree releases the DPAPI buffer.
  std::string clear(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return clear;
}

}  // namespace Velqa
