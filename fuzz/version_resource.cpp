// The version note of a program file, read without loading it: the input is
// the file. A size GetFileVersionInfoSizeW reports is what GetFileVersionInfoW
// needs and VerQueryValueW then reads within it; any other file fails cleanly.

#include <filesystem>
#include <fstream>
#include <memory>

#include "fuzz/fuzz_target.h"
#include "platform/files/version_resource.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(version_resource) {
  static Platform::Testing::TempSystemRoot root;
  std::ofstream(root.DriveC() / "program.exe", std::ios::binary | std::ios::trunc) << Fuzz::Text(data, size);
  constexpr wchar_t kFile[] = L"C:\\program.exe";

  DWORD handle = 1;
  const DWORD needed = GetFileVersionInfoSizeW(kFile, &handle);
  FUZZ_CHECK(handle == 0, "the handle is not cleared");
  if (needed == 0) {
    const DWORD error = GetLastError();
    FUZZ_CHECK(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND,
               "a file without a version fails with another error");
    return 0;
  }
  const auto block = std::make_unique<std::uint8_t[]>(needed);
  FUZZ_CHECK(GetFileVersionInfoW(kFile, 0, needed, block.get()), "the version does not fit the size reported");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  FUZZ_CHECK(VerQueryValueW(block.get(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length), "no root block");
  const auto* begin = reinterpret_cast<const std::uint8_t*>(fixed);
  FUZZ_CHECK(begin >= block.get() && begin + length <= block.get() + needed, "the root block lies outside the version");
  FUZZ_CHECK(fixed->dwSignature == VS_FFI_SIGNATURE, "a root block without its signature");
  return 0;
}
