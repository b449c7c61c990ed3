#include "platform/files/version_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/module.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

bool FileVersion(const std::wstring& path, VS_FIXEDFILEINFO& fixed) {
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> data(size);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  EXPECT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  fixed = *info;
  return true;
}

std::wstring OwnPath() { return Platform::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe")); }

TEST(VersionResource, OurBinariesCarryTheProjectVersion) {
  VS_FIXEDFILEINFO own{};
  ASSERT_TRUE(FileVersion(OwnPath(), own)) << GetLastError();
  EXPECT_EQ(own.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(own.dwFileType, VFT_APP);
  EXPECT_EQ(own.dwProductVersionMS, own.dwFileVersionMS);

  // The program is built with the same version.
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  VS_FIXEDFILEINFO program{};
  ASSERT_TRUE(FileVersion(Platform::ToWindowsPath(std::filesystem::path(bin) / "tarvex.exe"), program));
  EXPECT_EQ(program.dwFileVersionMS, own.dwFileVersionMS);
  EXPECT_EQ(program.dwFileVersionLS, own.dwFileVersionLS);

  // The running module answers the same from memory.
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  ASSERT_NE(resource, nullptr);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  void* block = LockResource(loaded);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, resource), GetFileVersionInfoSizeW(OwnPath().c_str(), nullptr));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, own.dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, own.dwFileVersionLS);
  EXPECT_FALSE(VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<LPVOID*>(&fixed),
                              &length));
}

TEST(VersionResource, FilesWithoutAVersionFailAsOnWindows) {
  Platform::Testing::TempSystemRoot root;
  const auto text = root.Path() / "notes.txt";
  std::ofstream(text) << "just text";
  const struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {L"Z:\\bin\\sh", ERROR_RESOURCE_TYPE_NOT_FOUND},  // an ELF image without a version
      {Platform::ToWindowsPath(text), ERROR_RESOURCE_DATA_NOT_FOUND},
      {Platform::ToWindowsPath(root.Path() / "missing.dll"), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error) << std::string(c.path.begin(), c.path.end());
    BYTE buffer[256];
    EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof(buffer), buffer));
  }
  BYTE small[8];
  EXPECT_FALSE(GetFileVersionInfoW(OwnPath().c_str(), 0, sizeof(small), small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A loaded module without a version, and resources other than the version.
  HMODULE platform = GetModuleHandleW(L"libtarvexplatform.so");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(FindResourceW(platform, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(2), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(6)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
