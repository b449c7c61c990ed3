/*
 * Checks GetFileSha256 against known SHA-256 digests of files written under a temporary C: root.
 * Missing paths, badly named paths and directories must throw ios_base::failure.
 */
#include "common/crypto_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_root.h"

using Velqa::CryptoHash;

TEST(CryptoHash, FileDigests) {
  Platform::Testing::TempSystemRoot root;
  struct Case {
    const char* name;
    std::string content;
    const char* sha256;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"block", std::string(512, 'a'), "471be6558b665e4f6dd49f1184814d1491b0315d466beea768c153cc5500c836"},
      {"block+1", std::string(513, 'a'), "02425c0f5b0dabf3d2b9115f3f7723a02ad8bcfb1534a0d231614fd42b8188f6"},
      {"blocks", std::string(2048, '\0'), "e5a00aa9991ac8a5ee3109844d84a55583bd20572ad3ffcd42792f3c36b183ad"},
  };
  // Lengths 512, 513 and 2048 put the content exactly on and one byte past round sizes, alongside
  // the empty and three-byte cases.
  for (const auto& c : cases) {
    std::ofstream(root.DriveC() / c.name, std::ios::binary) << c.content;
    // The ASCII name is widened one char at a time to form the C: path that maps onto the file
    // just written.
    EXPECT_EQ(CryptoHash::GetFileSha256(L"C:\\" + std::wstring(c.name, c.name + std::strlen(c.name))), c.sha256)
        << c.name;
  }
}

TEST(CryptoHash, UnreadableFilesThrow) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_THROW(CryptoHash::GetFileSha256(L"C:\\missing.bin"), std::ios_base::failure);
  EXPECT_THROW(CryptoHash::GetFileSha256(L"C:\\bad|name"), std::ios_base::failure);
  std::filesystem::create_directories(root.DriveC() / "folder");
  EXPECT_THROW(CryptoHash::GetFileSha256(L"C:\\folder"), std::ios_base::failure);
}
