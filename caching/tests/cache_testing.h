/*
 * Gives cache tests a fixture with a temporary system root holding an empty cache folder, a
 * captured log and a logger that feeds it. It also provides helpers that read, decrypt, encrypt
 * and write cache files directly. Folder() is the path handed to the caches, while Host() and
 * File() name the same folder on the host side, through the temporary root's drive C. Plain and
 * Forge pair Crypt with file I/O, and Text and Identifier build fields in the shape the archive
 * stores them.
 */
#pragma once
// A fresh machine with an empty cache folder "C:\cache", the log captured, and
// the cipher of the cache files done directly with OpenSSL and the built-in key
// and IV, so tests read and forge files without the code under test.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/testing/log_capture.h"
#include "engine/core_logger_wrapper.h"
#include "platform/testing/temp_root.h"

namespace CacheTesting {

namespace fs = std::filesystem;

// The random id every cache in these tests is built with; Identifier joins it to a cache GUID.
inline const std::string kRandomId = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kKeyHex = "6c1f0a9d3e7b52c84a06f1d9b2e35c7a18d04f6e9a3b7c2150e8d61fa4c93b07";
inline const std::string kIvHex = "3a9e51c70b4d28f6e1a57c93d06b2f48";
inline const std::string kEngineGuid = "9e2a7f41-6c03-4b8d-b15e-d3f0a82c6e97";
inline const std::string kFileHashGuid = "c47d92e0-3b5a-4f18-a6e2-91d0f58b7c34";
inline const std::string kUrlGuid = "5b0e3c1a-8f47-4d2e-9c61-0a7d2b94e3f8";

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Turns each pair of hex digits into one byte, so the input must have an even length and contain
  // only valid digits.
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// AES-256-CFB128 with the built-in key and IV, in one call.
inline std::string Crypt(const std::string& input, bool encrypt) {
  const std::string key = FromHex(kKeyHex), iv = FromHex(kIvHex);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // CFB works as a stream mode, so the output is as long as the input. The extra 32 bytes are only
  // headroom for the update and final writes.
  std::string output(input.size() + 32, '\0');
  int length = 0, final = 0;
  EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(output.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
  EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(output.data()) + length, &final);
  EVP_CIPHER_CTX_free(context);
  // Trims the buffer to the bytes that the update and final steps actually wrote.
  output.resize(static_cast<std::size_t>(length + final));
  return output;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  // The temporary ofstream flushes and closes at the end of this statement, and trunc replaces any
  // earlier content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "L I": a text as the archive writes it.
inline std::string Text(const std::string& text) { return std::to_string(text.size()) + " " + text; }

class CacheFolder : public ::testing::Test {
 protected:
  // Creates the folder on the host side, so each cache opens an existing, empty directory.
  CacheFolder() { fs::create_directories(Host()); }

  fs::path Host() const { return root.DriveC() / "cache"; }
  fs::path File(const char* name) const { return Host() / name; }
  std::wstring Folder() const { return L"C:\\cache"; }
  std::string Plain(const char* name) const { return Crypt(ReadFile(File(name)), false); }
  void Forge(const char* name, const std::string& plain) const { WriteFile(File(name), Crypt(plain, true)); }
  // The integrity identifier text: a cache GUID, a colon, then kRandomId.
  std::string Identifier(const std::string& guid) const { return guid + ":" + kRandomId; }

  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
  // Built on the log callbacks that LogCapture records, so the caches' messages can be counted
  // through log.
  std::shared_ptr<Velqa::CoreSdk::CoreLoggerWrapper> logger =
      std::make_shared<Velqa::CoreSdk::CoreLoggerWrapper>(Logging::GetLogCallbacksV2());
};

}  // namespace CacheTesting
