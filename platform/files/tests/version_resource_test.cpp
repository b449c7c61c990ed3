/*
 * Tests the version resource calls on ELF files: GetFileVersionInfoSizeW and GetFileVersionInfoW
 * read a version note from an image on disk, and FindResourceW and LockResource give the same
 * block from a loaded module. VerQueryValueW then picks the fixed info, the translation list and
 * the string tables out of that block. FileVersion wraps the size, read and query sequence so each
 * case checks it the same way. ImageWithVersion builds a minimal image by hand, letting the note
 * section's offset be set to values outside the file.
 */
#include "platform/files/version_resource.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/module.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

// Returns false only when no size can be had, leaving the last error for the caller. After that,
// every step is expected to succeed.
bool FileVersion(const std::wstring& path, VS_FIXEDFILEINFO& fixed) {
  // Starts nonzero so the check that the call writes 0 into the handle can fail.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> data(size);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The path "\\" selects the root of the block, which is the fixed info.
  EXPECT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  fixed = *info;
  return true;
}

// The running test binary's own file, reached through its link in /proc and given as a Windows
// path.
std::wstring OwnPath() { return Platform::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe")); }

template <typename T>
void Append(std::string& out, const T& value) {
  // Copies the raw bytes of a plain struct, in host order and with any padding it has.
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An ELF image with one note section holding the version note, its section's
// file offset as given (0: where the notes really are).
std::string ImageWithVersion(std::uint64_t noteOffset) {
  // The block's first field is its own size, followed by the magic value and a zeroed fixed info.
  Platform::VersionBlock block{sizeof(Platform::VersionBlock), Platform::kVersionBlockMagic, {}};
  block.fixed.dwSignature = VS_FFI_SIGNATURE;
  block.fixed.dwFileVersionMS = 0x00020003;
  std::string notes;
  // The note header gives the name size with its terminator, the size of the block as the note's
  // data, and the note type.
  Append(notes, Elf64_Nhdr{sizeof(Platform::kVersionNoteName), sizeof block, Platform::kVersionNoteType});
  notes.append(Platform::kVersionNoteName, sizeof(Platform::kVersionNoteName));
  // Pads the name to a 4-byte boundary before the data, as ELF notes require. A 12-byte header
  // plus a 5-byte name gives 17 bytes, which becomes 20.
  notes.resize((notes.size() + 3) & ~std::size_t{3}, '\0');
  Append(notes, block);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  // The layout is the ELF header, then the notes, then the only section header at the end.
  header.e_shoff = sizeof header + notes.size();
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 1;
  Elf64_Shdr section{};
  section.sh_type = SHT_NOTE;
  // Zero means the real offset, the byte right after the ELF header.
  section.sh_offset = noteOffset ? noteOffset : sizeof header;
  section.sh_size = notes.size();
  std::string image;
  Append(image, header);
  image += notes;
  Append(image, section);
  return image;
}

TEST(VersionResource, OurBinariesCarryTheProjectVersion) {
  VS_FIXEDFILEINFO own{};
  ASSERT_TRUE(FileVersion(OwnPath(), own)) << GetLastError();
  EXPECT_EQ(own.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(own.dwFileType, VFT_APP);
  EXPECT_EQ(own.dwProductVersionMS, own.dwFileVersionMS);

  // The program is built with the same version.
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  // The test needs the folder of the built binaries from its environment and cannot run without
  // it.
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
  // The resource in memory is exactly as large as the block read from the file.
  EXPECT_EQ(SizeofResource(nullptr, resource), GetFileVersionInfoSizeW(OwnPath().c_str(), nullptr));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, own.dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, own.dwFileVersionLS);

  // The first translation names the string table that holds the version text.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block, L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
  // One translation is two WORDs, a language and a code page, which the format below joins as
  // eight hex digits to name the string table.
  ASSERT_EQ(length, 4u);
  wchar_t table[64];
  std::swprintf(table, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block, table, reinterpret_cast<LPVOID*>(&text), &length));
  // The text form is the four 16-bit halves of the two version words, in decimal and joined by
  // dots.
  const std::wstring expected = std::to_wstring(own.dwFileVersionMS >> 16) + L"." +
                                std::to_wstring(own.dwFileVersionMS & 0xFFFF) + L"." +
                                std::to_wstring(own.dwFileVersionLS >> 16) + L"." +
                                std::to_wstring(own.dwFileVersionLS & 0xFFFF);
  EXPECT_EQ(text, expected);
  // The length counts characters, including the terminator.
  EXPECT_EQ(length, expected.size() + 1);
  // A string table name that no translation gives is not found, and that is reported as a missing
  // type.
  EXPECT_FALSE(VerQueryValueW(block, L"\\StringFileInfo\\04070000\\FileVersion", reinterpret_cast<LPVOID*>(&text),
                              &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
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
    // A text file is reported as having no resource data at all, while an ELF image without the
    // note is reported as having no version type.
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error) << std::string(c.path.begin(), c.path.end());
    BYTE buffer[256];
    EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof(buffer), buffer));
  }
  // A buffer smaller than the block fails instead of being filled in part.
  BYTE small[8];
  EXPECT_FALSE(GetFileVersionInfoW(OwnPath().c_str(), 0, sizeof(small), small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A loaded module without a version, and resources other than the version.
  HMODULE platform = GetModuleHandleW(L"libtarvexplatform.so");
  ASSERT_NE(platform, nullptr);
  // The platform library is loaded but holds no version note, so the lookup fails on the type.
  EXPECT_EQ(FindResourceW(platform, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // The only version resource has ID VS_VERSION_INFO, so any other ID fails on the name, and any
  // other type fails on the type.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(2), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(6)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST(VersionResource, ANoteSectionOutsideTheFileIsNoVersion) {
  Platform::Testing::TempSystemRoot root;
  const auto image = root.Path() / "image.exe";
  VS_FIXEDFILEINFO fixed{};
  std::ofstream(image, std::ios::binary) << ImageWithVersion(0);
  ASSERT_TRUE(FileVersion(Platform::ToWindowsPath(image), fixed));
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00020003u);
  // 0x10000 lies past the end of the small image. With 0x7FFFFFFFFFFFFFF0, adding the note size
  // exceeds the signed 64-bit range, and with all bits set it wraps around in unsigned math. Each
  // case must be refused as having no version.
  for (std::uint64_t offset : {std::uint64_t{0x10000}, std::uint64_t{0x7FFFFFFFFFFFFFF0}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(offset);
    std::ofstream(image, std::ios::binary | std::ios::trunc) << ImageWithVersion(offset);
    EXPECT_FALSE(FileVersion(Platform::ToWindowsPath(image), fixed));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
}

}  // namespace
