/*
 * Tests data protection and the binary-to-text conversions. Protect and Unprotect wrap
 * CryptProtectData and CryptUnprotectData with a fixed default entropy and copy results out of the
 * LocalAlloc'd blobs. Unprotect turns a failure into an "<error N>" string, so every result
 * compares as a plain string. The tests cover user and machine scope, tampering, impersonation,
 * the key file's mode, Base64 line breaking and buffer sizing.
 */
#include "platform/security/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"

namespace {

// CRYPTPROTECT_UI_FORBIDDEN is added to whatever scope flags the caller passes, and the output
// buffer is freed once it has been copied.
std::vector<BYTE> Protect(const std::string& clear, DWORD flags, const std::string& entropy = "8bytes!!") {
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, L"", &extra, nullptr, nullptr, flags | CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The clear text, or "<error N>".
std::string Unprotect(std::vector<BYTE> blob, const std::string& entropy = "8bytes!!") {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return "<error " + std::to_string(GetLastError()) + ">";
  std::string clear(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return clear;
}

// The first call, with a null buffer, reports the size including the terminating null. The second
// reports the written length without it, which the final resize uses.
std::wstring Base64(const std::vector<BYTE>& bytes, DWORD flags = CRYPT_STRING_BASE64) {
  DWORD size = 0;
  EXPECT_TRUE(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size));
  std::wstring text(size, L'\0');
  EXPECT_TRUE(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(), &size));
  text.resize(size);
  return text;
}

}  // namespace

TEST(Dpapi, RoundTripsPerScopeAndRefusesTampering) {
  Platform::Testing::TempSystemRoot root;
  for (DWORD flags : {DWORD{0}, CRYPTPROTECT_LOCAL_MACHINE}) {
    const auto blob = Protect("p@ssw0rd", flags);
    // Searching the blob's bytes as a string shows that the clear text is not stored verbatim.
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find("p@ssw0rd"), std::string::npos) << "never in the clear";
    EXPECT_EQ(Unprotect(blob), "p@ssw0rd");
    // Wrong entropy fails with the same code as a damaged blob.
    EXPECT_EQ(Unprotect(blob, "other!!!"), "<error 13>") << "the entropy is part of the protection";
    auto damaged = blob;
    // Flips one bit 20 bytes before the end, so the blob must be at least 20 bytes long.
    damaged[damaged.size() - 20] ^= 1;
    EXPECT_EQ(Unprotect(damaged), "<error 13>");
    // Three bytes are too short to be a blob and fail the same way.
    EXPECT_EQ(Unprotect({1, 2, 3}), "<error 13>");
  }
  struct stat info {};
  // The machine-scope key is a host file under the system root, so its permission bits can be read
  // with stat.
  ASSERT_EQ(::stat((Platform::SystemRoot() / "dpapi/machine.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "keys readable by their owner only";
}

TEST(Dpapi, AccountScopeIsBoundToTheAccount) {
  Platform::Testing::TempSystemRoot root;
  const auto mine = Protect("secret", 0);
  const auto machine = Protect("shared", CRYPTPROTECT_LOCAL_MACHINE);
  // Impersonating an unprivileged user token changes the account Unprotect runs as, until
  // RevertToSelf.
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Unprotect(mine), "<error 13>") << "another account cannot read it";
  EXPECT_EQ(Unprotect(machine), "shared") << "machine scope is readable by every account";
  RevertToSelf();
  CloseHandle(token);
  EXPECT_EQ(Unprotect(mine), "secret");
}

TEST(Dpapi, Base64InLinesOf64) {
  std::vector<BYTE> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 37);
  const std::wstring text = Base64(bytes);
  // 100 bytes make 34 groups of three, the last holding one byte, so 34 × 4 = 136 characters.
  // Broken into lines of 64, 64 and 8, each line gets a two-character CRLF, giving 142.
  ASSERT_EQ(text.size(), 136u + 3 * 2) << "136 characters of Base64 in lines of 64, 64 and 8";
  EXPECT_EQ(text.substr(64, 2), L"\r\n");
  // The second line starts at 66, after 64 characters and a CRLF, and ends at 130.
  EXPECT_EQ(text.substr(130, 2), L"\r\n");
  EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << "the last line is ended too";
  EXPECT_EQ(Base64(bytes, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF).find(L'\n'), std::wstring::npos);
  // Two bytes fill one padded group of four characters, still followed by CRLF.
  EXPECT_EQ(Base64({'M', 'a'}), L"TWE=\r\n");

  DWORD size = 0;
  // Length 0 means the string is null-terminated; the call with a null buffer reports the decoded
  // size, 100 here.
  ASSERT_TRUE(CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
  std::vector<BYTE> back(size);
  ASSERT_TRUE(CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, back.data(), &size, nullptr, nullptr));
  EXPECT_EQ(back, bytes);

  // A one-byte buffer is too small for 100 bytes, so the call fails with ERROR_MORE_DATA.
  size = 1;
  EXPECT_FALSE(CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, back.data(), &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // A bad character, padding in the middle and too much padding are each rejected, even by the
  // size-only call.
  for (const wchar_t* bad : {L"TW!=", L"T=WE", L"TWE==="}) {
    size = 0;
    EXPECT_FALSE(CryptStringToBinaryW(bad, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

TEST(Dpapi, HexRawIsLowerCaseDigitsInOneLine) {
  const BYTE bytes[] = {0x00, 0x9F, 0xAB, 0x10, 0xFF};
  const struct {
    DWORD flags;
    std::string text;
  } cases[] = {
      {CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, "009fab10ff"},
      {CRYPT_STRING_HEXRAW, "009fab10ff\r\n"},
      {CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCR, "009fab10ff\n"},
  };
  for (const auto& c : cases) {
    DWORD size = 0;
    ASSERT_TRUE(CryptBinaryToStringA(bytes, sizeof(bytes), c.flags, nullptr, &size));
    EXPECT_EQ(size, c.text.size() + 1) << "the null counts when asking";
    std::string text(size, 'x');
    // One less than the reported size leaves no room for the null, and that alone makes the call
    // fail.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptBinaryToStringA(bytes, sizeof(bytes), c.flags, text.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptBinaryToStringA(bytes, sizeof(bytes), c.flags, text.data(), &size));
    // After success the size excludes the null, which is still written, as the check on text[size]
    // shows.
    EXPECT_EQ(size, c.text.size());
    EXPECT_EQ(text.substr(0, size), c.text);
    EXPECT_EQ(text[size], '\0');
  }
  std::wstring wide(16, L'x');
  DWORD size = static_cast<DWORD>(wide.size());
  ASSERT_TRUE(CryptBinaryToStringW(bytes, 2, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, wide.data(), &size));
  EXPECT_EQ(wide.substr(0, size), L"009f");
  char narrow[64];
  size = sizeof(narrow);
  ASSERT_TRUE(CryptBinaryToStringA(bytes, 3, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, narrow, &size));
  EXPECT_EQ(std::string(narrow, size), "AJ+r");
  EXPECT_FALSE(CryptBinaryToStringA(bytes, 3, 0x5, narrow, &size)) << "an unknown format";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
