/*
 * Tests module loading on top of host shared libraries: search order, exports, error codes, name
 * lookup, reference counts, data-file mapping and the file locks that loaded modules hold. Helper
 * libraries sit beside the test executable and are copied into the fixture's temporary drive C
 * under other names when a test needs them. FileNameOf and the fixture's system32 path link what
 * Windows calls report to paths on the host. Several tests depend on LoadLibrary and FreeLibrary
 * calls being balanced, because the reference count decides when a module unloads and when its
 * file can be deleted.
 */
#include "platform/files/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"
#include "platform/files/version_resource.h"
#include "platform/files/file.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

namespace {

// The test executable's folder, which holds sample_module.dll and broken_import.dll.
fs::path TestsFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The returned length is used as the string length. A failed call returns 0 and gives an empty
// string, which one test relies on.
std::wstring FileNameOf(HMODULE module) {
  wchar_t buffer[4096];
  const DWORD length = GetModuleFileNameW(module, buffer, 4096);
  return std::wstring(buffer, length);
}

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() {
    Platform::SystemRoot();
    // Host path of C:\Windows\System32 under the temporary root.
    system32 = root.DriveC() / "Windows/System32";
  }
  // Puts a copy of a test library into a folder of the machine under another name.
  void Install(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    // overwrite_existing lets a test install the same name again.
    fs::copy_file(TestsFolder() / "sample_module.dll", folder / name, fs::copy_options::overwrite_existing);
  }

  TempSystemRoot root;
  fs::path system32;
};

TEST_F(ModuleTest, BareNamesAreSearchedBesideTheProgramThenInTheSystemFolder) {
  Install(system32, "only_in_system.dll");
  struct Case {
    const wchar_t* name;
    DWORD flags;
    std::wstring loadedFrom;  // empty: ERROR_MOD_NOT_FOUND
  } cases[] = {
      {L"sample_module.dll", 0, Platform::ToWindowsPath(TestsFolder() / "sample_module.dll")},
      {L"SAMPLE_MODULE", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, Platform::ToWindowsPath(TestsFolder() / "sample_module.dll")},
      {L"sample_module.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, L""},
      {L"only_in_system.dll", 0, L"C:\\Windows\\System32\\only_in_system.dll"},
      {L"Only_In_System", LOAD_LIBRARY_SEARCH_SYSTEM32, L"C:\\Windows\\System32\\only_in_system.dll"},
      {L"only_in_system.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR, L""},
      {L"nowhere.dll", 0, L""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(Platform::ToUtf8(test.name));
    SetLastError(0);
    HMODULE module = LoadLibraryExW(test.name, nullptr, test.flags);
    // An empty expected path marks a case that must fail with module-not-found.
    if (test.loadedFrom.empty()) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(FileNameOf(module), test.loadedFrom);
    // Each successful load is freed at once, so the next case starts with the module unloaded.
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(ModuleTest, ExportsAreFoundInTheModuleItself) {
  Install(root.DriveC() / "Program Files/Tarvex SDK", "plugin.dll");
  HMODULE module = LoadLibraryExW(L"C:\\Program Files\\Tarvex SDK\\plugin.dll", nullptr,
                                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "SampleAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // "dlopen" is a host library's symbol and "GetProcAddress" belongs to the layer itself. Only
  // symbols that this module itself exports are found.
  for (const char* missing : {"NoSuchExport", "dlopen", "GetProcAddress"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, missing), nullptr) << missing << ": not this module's own";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << missing;
  }
  // A value below 65536 is an ordinal, and this module exports nothing by ordinal.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, LoadFailuresGiveWindowsErrors) {
  fs::create_directories(root.DriveC() / "mods");
  std::ofstream(root.DriveC() / "mods/text.dll") << "not a library";
  std::ofstream(root.DriveC() / "mods/empty.dll");
  fs::copy_file(TestsFolder() / "broken_import.dll", root.DriveC() / "mods/broken.dll");
  struct Case {
    const wchar_t* name;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {L"C:\\mods\\missing.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\missing\\x.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\mods", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\mods\\text.dll", 0, ERROR_BAD_EXE_FORMAT},
      {L"C:\\mods\\empty.dll", 0, ERROR_BAD_EXE_FORMAT},
      {L"C:\\mods\\broken.dll", 0, ERROR_PROC_NOT_FOUND},
      {L"C:\\mods\\a|b.dll", 0, ERROR_INVALID_NAME},
      {L"C:\\mods\\text.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {L"C:\\mods\\missing.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
      {L"text.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_NOT_SUPPORTED},
      {L"", 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& test : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(test.name, nullptr, test.flags), nullptr) << Platform::ToUtf8(test.name);
    EXPECT_EQ(GetLastError(), test.error) << Platform::ToUtf8(test.name);
  }
}

TEST_F(ModuleTest, LoadedModulesAreFoundByName) {
  HMODULE main = GetModuleHandleW(nullptr);
  ASSERT_NE(main, nullptr);
  // A null module means the main executable, whose path comes back in Windows form.
  EXPECT_EQ(FileNameOf(nullptr), Platform::ToWindowsPath(fs::read_symlink("/proc/self/exe")));
  EXPECT_EQ(FileNameOf(main), FileNameOf(nullptr));

  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("sample_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE module = LoadLibraryW(L"sample_module.dll");
  ASSERT_NE(module, nullptr);
  // A second load returns the same handle and adds one to its count. Both references must be freed
  // before the module unloads.
  EXPECT_EQ(LoadLibraryW(L"sample_module.dll"), module) << "one module, counted twice";
  EXPECT_EQ(GetModuleHandleA("SAMPLE_MODULE.DLL"), module);
  EXPECT_EQ(GetModuleHandleW(L"Sample_Module"), module);
  // Lookup by name accepts any case, no extension, or the full path.
  EXPECT_EQ(GetModuleHandleW(FileNameOf(module).c_str()), module);
  const std::wstring loadedFrom = Platform::ToWindowsPath(TestsFolder() / "sample_module.dll");
  EXPECT_EQ(FileNameOf(module), loadedFrom);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("sample_module.dll"), module) << "still loaded once";
  EXPECT_EQ(FileNameOf(module), loadedFrom);
  EXPECT_NE(GetProcAddress(module, "SampleAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("sample_module.dll"), nullptr);
  // Once the count reaches zero the handle no longer names a module: its file name is empty and
  // its exports are gone.
  EXPECT_EQ(FileNameOf(module), L"") << "no longer a module";
  EXPECT_EQ(GetProcAddress(module, "SampleAnswer"), nullptr);
}

TEST_F(ModuleTest, ModuleFileNameUsesWindowsBufferRules) {
  const std::wstring path = FileNameOf(nullptr);
  const DWORD full = static_cast<DWORD>(path.size());
  wchar_t buffer[4096];
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  } cases[] = {
      {full + 1, full, ERROR_SUCCESS},
      {full, full, ERROR_INSUFFICIENT_BUFFER},
      {4, 4, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& test : cases) {
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, test.size), test.result) << test.size;
    EXPECT_EQ(GetLastError(), test.error) << test.size;
    // Expected copy length: for size 4, min(full, 3) gives 3 units plus the terminator.
    const DWORD kept = std::min(full, test.size - 1);
    EXPECT_EQ(std::wstring(buffer), path.substr(0, kept)) << test.size;
    // The unit just past the given size must keep its fill, so nothing is written beyond the
    // limit.
    EXPECT_EQ(buffer[test.size], L'#') << "nothing past the buffer";
  }
  int notAModule = 0;
  SetLastError(0);
  // An address on the stack is no module, so both the lookup and the free fail.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 4096), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)));
}

TEST_F(ModuleTest, SystemModulesOfTheMachineLoadFromTheSystemFolder) {
  HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(ntdll, nullptr) << GetLastError();
  // The system module maps to the host copy in the system folder.
  EXPECT_EQ(FileNameOf(ntdll), L"C:\\Windows\\System32\\ntdll.dll");
  EXPECT_NE(GetProcAddress(ntdll, "NtQuerySystemInformation"), nullptr);
  EXPECT_TRUE(FreeLibrary(ntdll));

  // Mapped for the process's life, as on Windows: the last FreeLibrary leaves it in place.
  const fs::path host = system32 / "ntdll.dll";
  // RTLD_NOLOAD only finds a library that is already mapped, and the check also shows that the
  // module handle equals the host library handle.
  void* still = ::dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, static_cast<void*>(ntdll));
  if (still) ::dlclose(still);
  // Loading again returns the same handle, which the second FreeLibrary then releases.
  EXPECT_EQ(LoadLibraryExW(L"NTDLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), ntdll);
  EXPECT_TRUE(FreeLibrary(ntdll));
}

}  // namespace

namespace {

// A data file is mapped, never run: only its manifest can be read from it.
TEST_F(ModuleTest, DataFilesGiveTheirManifestWithoutRunning) {
  const std::wstring sample = Platform::ToWindowsPath(TestsFolder() / "sample_module.dll");
  HMODULE data = LoadLibraryExW(sample.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  // A data-file mapping is not registered under its name as a loaded module.
  EXPECT_EQ(GetModuleHandleW(L"sample_module.dll"), nullptr) << "not loaded as code";
  EXPECT_EQ(GetProcAddress(data, "SampleAnswer"), nullptr);

  // The manifest is looked up as resource 1 of type RT_MANIFEST.
  HRSRC found = FindResourceW(data, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr) << GetLastError();
  const DWORD size = SizeofResource(data, found);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(data, found)));
  ASSERT_NE(bytes, nullptr);
  // SizeofResource gives the exact length, since the resource data has no terminator.
  const std::string manifest(bytes, size);
  EXPECT_TRUE(manifest.starts_with("<?xml version=\"1.0\"") && manifest.ends_with("</assembly>\n")) << manifest;
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);

  const struct {
    HMODULE module;
    WORD name;
    LPCWSTR type;
    DWORD error;
  } missing[] = {
      {data, 2, RT_MANIFEST, ERROR_RESOURCE_NAME_NOT_FOUND},
      {data, 1, RT_VERSION, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& m : missing) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(m.module, MAKEINTRESOURCEW(m.name), m.type), nullptr);
    EXPECT_EQ(GetLastError(), m.error);
  }
  EXPECT_TRUE(FreeLibrary(data));

  const std::wstring plain = Platform::ToWindowsPath(TestsFolder() / "broken_import.dll");
  HMODULE without = LoadLibraryExW(plain.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  // Mapping as data resolves no imports, so the library that fails a normal load succeeds here.
  ASSERT_NE(without, nullptr) << "loads although its imports are missing: nothing runs";
  EXPECT_EQ(FindResourceW(without, MAKEINTRESOURCEW(1), RT_MANIFEST), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(without));
}

}  // namespace

namespace {

TEST_F(ModuleTest, AnAddressNamesTheModuleThatHoldsIt) {
  Install(root.DriveC() / "Program Files/App", "sample.dll");
  HMODULE sample = LoadLibraryW(L"C:\\Program Files\\App\\sample.dll");
  ASSERT_NE(sample, nullptr);
  const FARPROC answer = GetProcAddress(sample, "SampleAnswer");
  const struct {
    const void* address;
    HMODULE expected;
  } cases[] = {
      {reinterpret_cast<const void*>(answer), sample},
      {reinterpret_cast<const void*>(&FileNameOf), GetModuleHandleW(nullptr)},
  };
  for (const auto& c : cases) {
    HMODULE found = nullptr;
    // UNCHANGED_REFCOUNT keeps each lookup from taking a reference, so no FreeLibrary is owed for
    // it.
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(c.address), &found));
    EXPECT_EQ(found, c.expected);
  }
  // The output starts as a real module so the test can show that a failed lookup resets it to
  // null.
  HMODULE found = sample;
  int onTheStack = 0;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&onTheStack), &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(FreeLibrary(sample));
}

TEST_F(ModuleTest, ALoadedModuleCanBeRenamedAwayButNotWrittenDeletedOrReplaced) {
  Install(root.DriveC() / "mods", "held.dll");
  Install(root.DriveC() / "mods", "other.dll");
  HMODULE module = LoadLibraryExW(L"C:\\mods\\held.dll", nullptr, 0);
  ASSERT_NE(module, nullptr) << GetLastError();
  // The second load brings the count to 2, which the two FreeLibrary calls at the end release.
  ASSERT_EQ(LoadLibraryExW(L"C:\\mods\\held.dll", nullptr, 0), module);

  // Even with every share flag, opening for writing fails while the module is loaded.
  HANDLE writer = CreateFileW(L"C:\\mods\\held.dll", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(CopyFileW(L"C:\\mods\\other.dll", L"C:\\mods\\held.dll", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(L"C:\\mods\\held.dll"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(L"C:\\mods\\other.dll", L"C:\\mods\\held.dll", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE reader = CreateFileW(L"C:\\mods\\held.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading stays possible";
  CloseHandle(reader);

  // Renamed away it is still in use; its old name is free for a new file.
  ASSERT_TRUE(MoveFileExW(L"C:\\mods\\held.dll", L"C:\\mods\\held.dll.old", 0)) << GetLastError();
  EXPECT_TRUE(CopyFileW(L"C:\\mods\\other.dll", L"C:\\mods\\held.dll", FALSE)) << GetLastError();
  EXPECT_FALSE(DeleteFileW(L"C:\\mods\\held.dll.old"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Only the last FreeLibrary ends the use.
  ASSERT_TRUE(FreeLibrary(module));
  // After one free the count is still 1, so the file still cannot be deleted.
  EXPECT_FALSE(DeleteFileW(L"C:\\mods\\held.dll.old"));
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(DeleteFileW(L"C:\\mods\\held.dll.old")) << GetLastError();
}

// The pairs of (path, new name) of PendingFileRenameOperations.
std::vector<std::pair<std::wstring, std::wstring>> PendingOperations() {
  // No key means no operations are pending.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return {};
  wchar_t data[1024] = {};
  // The size passed is half the byte size of data, and it is updated to the length actually read.
  DWORD size = sizeof(data) / 2, type = 0;
  const LSTATUS status = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  const wchar_t* p = data;
  // The value holds alternating source and target strings. An empty target means delete, and an
  // empty string where a source would start ends the list. The entries are read as pairs until
  // that empty string is reached.
  while (*p) {
    std::wstring path = p;
    p += path.size() + 1;
    std::wstring name = p;
    p += name.size() + 1;
    pairs.emplace_back(path, name);
  }
  return pairs;
}

TEST_F(ModuleTest, ADeletionAtRestartIsAppendedToThePendingOperations) {
  std::ofstream(root.DriveC() / "a.updbak") << "x";
  ASSERT_TRUE(MoveFileExW(L"C:\\a.updbak", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
  ASSERT_TRUE(MoveFileExW(L"C:\\sub\\..\\b.updbak", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
  using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(PendingOperations(), (Pairs{{L"\\??\\C:\\a.updbak", L""}, {L"\\??\\C:\\b.updbak", L""}}));
  EXPECT_TRUE(fs::exists(root.DriveC() / "a.updbak")) << "nothing happens before the restart";
  // Only delete-at-restart is supported. A delayed rename to a new name fails as not supported.
  EXPECT_FALSE(MoveFileExW(L"C:\\a.updbak", L"C:\\c.updbak", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
