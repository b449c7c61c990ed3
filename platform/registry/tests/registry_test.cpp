/*
 * Tests the registry layer only through its Win32-style calls, each test running against a fresh
 * temporary system root that the fixture holds. The fixture's helpers create keys and write or
 * read strings and DWORDs, converting between wchar_t text and the UTF-16 byte counts the calls
 * use. The tests cover stored types and sizes, short buffers and missing names, type filtering and
 * expansion in RegGetValueW, case-insensitive names, enumeration order, deletion, the two views of
 * HKLM\SOFTWARE, separate hive files and corrupt hives. The multi-process tests use fork with
 * waitpid or pipes to set the order in which processes write and read one hive.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/core/environment.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so values one test writes are not seen by the next;
  // for example, the HKLM Software\Tarvex lookup in the hive test fails even though earlier tests
  // create that key.
  Platform::Testing::TempSystemRoot root;

  // Checks success with EXPECT rather than ASSERT so it can return a value; when the call fails,
  // callers get whatever handle it left.
  HKEY Create(const wchar_t* path, HKEY parent = HKEY_LOCAL_MACHINE, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS);
    return key;
  }
  // Sizes count UTF-16 bytes, the terminator included.
  static LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    DWORD units = 1;
    // Counting starts at 1 for the terminator, and a wchar_t here holds a whole code point, so a
    // character above 0xFFFF counts as two UTF-16 units. For "café 😀" the six characters give 1 +
    // 5 + 2 = 8 units, or 16 bytes.
    for (wchar_t c : text) units += c > 0xFFFF ? 2 : 1;
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), units * 2);
  }
  static LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD n) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
  }
  // Returns an empty string on any failure, so a caller that must tell failure from empty text
  // passes status; RRF_RT_REG_SZ also admits REG_EXPAND_SZ values, which are read expanded.
  static std::wstring GetString(HKEY key, const wchar_t* sub, const wchar_t* name, LSTATUS* status = nullptr) {
    wchar_t buffer[256] = {};
    DWORD size = sizeof(buffer) / 2;  // UTF-16 bytes of 128 characters
    const LSTATUS result = RegGetValueW(key, sub, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status) *status = result;
    return result == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
  }
};

TEST_F(Registry, ValuesKeepTheirTypeDataAndUtf16Sizes) {
  HKEY key = Create(L"SOFTWARE\\Tarvex\\Types");
  const std::wstring text = L"caf\u00e9 \U0001F600";  // the emoji takes two UTF-16 units
  // The explicit length of 9 keeps the embedded terminators of "one", "two" and the closing empty
  // string, which is 18 UTF-16 bytes.
  const std::wstring multi(L"one\0two\0\0", 9);
  const UINT64 qword = 0x0123456789ABCDEFull;
  const BYTE binary[] = {0, 1, 2, 0xFF, 0x80};
  ASSERT_EQ(SetString(key, L"Sz", text), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"Expand", L"%SystemRoot%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()), 9 * 2),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, L"Dword", 0xDEADBEEF), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Binary", 0, REG_BINARY, binary, sizeof(binary)), ERROR_SUCCESS);
  // A null buffer with size 0 stores an empty REG_BINARY value, which is reported below with size
  // 0.
  ASSERT_EQ(RegSetValueExW(key, L"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  struct Case {
    const wchar_t* name;
    DWORD type;
    DWORD size;
  } cases[] = {
      {L"Sz", REG_SZ, (7 + 1) * 2},  {L"Expand", REG_EXPAND_SZ, 15 * 2}, {L"Multi", REG_MULTI_SZ, 18},
      {L"Dword", REG_DWORD, 4},      {L"Qword", REG_QWORD, 8},           {L"Binary", REG_BINARY, 5},
      {L"Empty", REG_BINARY, 0},
  };
  // A key path in another case still opens the key written above.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\TARVEX\\types", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
  wchar_t chars[32] = {};
  DWORD size = sizeof(chars) / 2;
  // The value name in lower case still finds "Sz", and the text compares equal, with the emoji as
  // one wchar_t again.
  ASSERT_EQ(RegQueryValueExW(key, L"sz", nullptr, nullptr, reinterpret_cast<BYTE*>(chars), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(chars), text);
  // 18 bytes is exactly the stored size of Multi, so the read fits with nothing to spare.
  size = 18;
  ASSERT_EQ(RegQueryValueExW(key, L"Multi", nullptr, nullptr, reinterpret_cast<BYTE*>(chars), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(chars, 9), multi);
  UINT64 number = 0;
  size = 8;
  ASSERT_EQ(RegQueryValueExW(key, L"Qword", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, qword);
  BYTE bytes[8] = {};
  size = sizeof(bytes);
  ASSERT_EQ(RegQueryValueExW(key, L"Binary", nullptr, nullptr, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), std::vector<BYTE>(binary, binary + 5));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, SmallBuffersAndMissingNamesGiveWindowsResults) {
  HKEY key = Create(L"SOFTWARE\\Tarvex");
  ASSERT_EQ(SetString(key, L"Name", std::wstring(100, L'x')), ERROR_SUCCESS);

  wchar_t small[64] = {};
  DWORD size = sizeof(small) / 2;
  DWORD type = 0;
  // 100 characters plus the terminator are 101 UTF-16 units, or 202 bytes. The call fails with
  // ERROR_MORE_DATA but still reports the needed size and the type.
  EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 202u);
  EXPECT_EQ(type, REG_SZ);
  // 128 bytes is 64 characters, the whole of small, which is still short of 202.
  size = 128;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Name", RRF_RT_REG_SZ, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 202u);
  // A data buffer offered without a size pointer is rejected outright.
  EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(small), nullptr),
            ERROR_INVALID_PARAMETER);

  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A missing sub-key passed to RegGetValueW also gives ERROR_FILE_NOT_FOUND, even with every
  // out-pointer null.
  EXPECT_EQ(RegGetValueW(key, L"NoSuchKey", L"Name", RRF_RT_ANY, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY missing = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope\\Deeper", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  // The failed open leaves the out-handle null.
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegDeleteValueW(key, L"Missing"), ERROR_FILE_NOT_FOUND);
  // A handle value this test never got from an open or create call is refused as invalid.
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(4000), L"x", 0, KEY_READ, &missing), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Closing a handle a second time fails, so each handle must be closed only once.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, GetValueRestrictsTypes) {
  HKEY key = Create(L"SOFTWARE\\Tarvex");
  ASSERT_EQ(SetDword(key, L"Dword", 7), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"Expand", L"x", REG_EXPAND_SZ), ERROR_SUCCESS);
  const DWORD four = 9;
  // A 4-byte REG_BINARY passes RRF_RT_DWORD, which includes RRF_RT_REG_BINARY; the 3-byte one
  // below does not, because a DWORD needs exactly 4 bytes.
  ASSERT_EQ(RegSetValueExW(key, L"Bin4", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&four), 4), ERROR_SUCCESS);
  const BYTE three[3] = {1, 2, 3};
  ASSERT_EQ(RegSetValueExW(key, L"Bin3", 0, REG_BINARY, three, 3), ERROR_SUCCESS);
  // Text written without its terminator comes back terminated.
  const wchar_t raw[] = {L'a', L'b'};
  ASSERT_EQ(RegSetValueExW(key, L"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), 4), ERROR_SUCCESS);

  // RRF_RT_REG_EXPAND_SZ is accepted only together with RRF_NOEXPAND. With RRF_NOEXPAND, a
  // REG_EXPAND_SZ value no longer matches RRF_RT_REG_SZ. Flags of 0 allow no type and are a
  // parameter error.
  struct Case {
    const wchar_t* name;
    DWORD flags;
    LSTATUS status;
  } cases[] = {
      {L"Dword", RRF_RT_REG_DWORD, ERROR_SUCCESS},
      {L"Dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE},
      {L"Dword", RRF_RT_ANY, ERROR_SUCCESS},
      {L"Bin4", RRF_RT_DWORD, ERROR_SUCCESS},
      {L"Bin3", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE},
      {L"Bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS},
      {L"Expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER},
      {L"Expand", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE},
      {L"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS},
      {L"Raw", RRF_RT_REG_SZ, ERROR_SUCCESS},
      {L"Dword", 0, ERROR_INVALID_PARAMETER},
  };
  // Each call passes only a size pointer, so the status reflects the type check alone.
  for (const auto& c : cases) {
    DWORD size = 0;
    EXPECT_EQ(RegGetValueW(key, nullptr, c.name, c.flags, nullptr, nullptr, &size), c.status)
        << static_cast<const void*>(c.name) << " flags " << c.flags;
  }
  DWORD size = 0;
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Raw", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
  // RegGetValueW counts the terminator it adds: 2 characters plus 1 make 6 bytes, while
  // RegQueryValueExW reports the 4 bytes stored.
  EXPECT_EQ(size, 6u);
  DWORD rawSize = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"Raw", nullptr, nullptr, nullptr, &rawSize), ERROR_SUCCESS);
  EXPECT_EQ(rawSize, 4u) << "stored as written";

  // Without RRF_NOEXPAND an expandable text is read expanded, as REG_SZ.
  ASSERT_EQ(SetString(key, L"Path", L"%TARVEX_REG_TEST%\\bin;%NOT_DEFINED_HERE%", REG_EXPAND_SZ), ERROR_SUCCESS);
  // The variable is set after the value was written, so expansion happens at read time; the
  // undefined variable stays as written.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEX_REG_TEST", L"C:\\Tools"));
  wchar_t text[64] = {};
  DWORD type = 0;
  size = sizeof(text) / 2;
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Path", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"C:\\Tools\\bin;%NOT_DEFINED_HERE%");
  EXPECT_EQ(type, REG_SZ);
  // The size is that of the expanded text. "C:\Tools\bin;%NOT_DEFINED_HERE%" has 31 characters,
  // which with the terminator is 32 UTF-16 units, or 64 bytes.
  EXPECT_EQ(size, (std::wstring(text).size() + 1) * 2);

  // A failed read zeroes the offered buffer when asked to.
  wchar_t buffer[4] = {L'z', L'z', L'z', L'z'};
  size = sizeof(buffer) / 2;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Dword", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, buffer, &size),
            ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(buffer[0], L'\0');
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  HKEY key = Create(L"Software\\MixedCase");
  ASSERT_EQ(SetString(key, L"Value", L"one"), ERROR_SUCCESS);
  // Writing "VALUE" replaces the value named "Value" rather than adding a second one.
  ASSERT_EQ(SetString(key, L"VALUE", L"two"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\mixedcase", L"value"), L"two");
  DWORD disposition = 0;
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, &again,
                            &disposition),
            ERROR_SUCCESS);
  // Opening an existing path in any case reports REG_OPENED_EXISTING_KEY.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  wchar_t name[32];
  DWORD length = 32;
  ASSERT_EQ(RegEnumValueW(again, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The name keeps the spelling of the first write, and the returned length counts characters
  // without the terminator.
  EXPECT_EQ(std::wstring(name), L"Value");
  EXPECT_EQ(length, 5u);
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  bool seen = false;
  // Loops until ERROR_NO_MORE_ITEMS and resets length each time, because the call overwrites it
  // with the name's length.
  for (DWORD i = 0;; ++i) {
    length = 32;
    const LSTATUS status = RegEnumKeyExW(software, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    // The sub-key was created under Software as "MixedCase", and the listing shows that spelling.
    if (std::wstring(name) == L"MixedCase") seen = true;
  }
  EXPECT_TRUE(seen);
  RegCloseKey(software);
  RegCloseKey(again);
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationOrderEndAndShortNameBuffers) {
  HKEY key = Create(L"SOFTWARE\\Enum");
  for (const wchar_t* sub : {L"beta", L"Alpha", L"_under", L"Gamma"}) RegCloseKey(Create(sub, key));
  for (const wchar_t* value : {L"z", L"a", L"m"}) ASSERT_EQ(SetDword(key, value, 1), ERROR_SUCCESS);

  std::vector<std::wstring> keys, values;
  wchar_t name[32];
  DWORD length = 32;
  // The comma expression resets length to 32 characters before every call. 0 is ERROR_SUCCESS, so
  // the loop stops at the first failure, normally ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0; length = 32, RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == 0; ++i)
    keys.emplace_back(name);
  for (DWORD i = 0; length = 32, RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == 0; ++i)
    values.emplace_back(name);
  // Sub-keys come back sorted without regard to case, with '_' (0x5F) after every letter, which
  // matches comparing upper-cased names (letters 0x41 to 0x5A). Values keep the order in which
  // they were written.
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"Gamma", L"_under"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"a", L"m"}));
  length = 32;
  // An index equal to the item count ends the enumeration.
  EXPECT_EQ(RegEnumKeyExW(key, 4, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValueW(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  length = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // Two bytes cannot hold the 4-byte DWORD in "z", the first value, and the needed size comes back
  // in dataSize.
  DWORD data = 0, dataSize = 2;
  length = 32;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &dataSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 4u);
  RegCloseKey(key);
}

TEST_F(Registry, DeletingKeysTreesAndValues) {
  HKEY key = Create(L"SOFTWARE\\Del");
  RegCloseKey(Create(L"Leaf", key));
  RegCloseKey(Create(L"Branch\\Twig", key));
  ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyExW(key, L"Branch", KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED) << "has a sub-key";
  // KEY_WOW64_64KEY and 0 both address the main tree, and the name matches without regard to case,
  // so "LEAF" and "Leaf" are the same key.
  EXPECT_EQ(RegDeleteKeyExW(key, L"LEAF", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyExW(key, L"Leaf", 0, 0), ERROR_FILE_NOT_FOUND);

  HKEY twig = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, L"Branch\\Twig", 0, KEY_ALL_ACCESS, &twig), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(key, L"Branch"), ERROR_SUCCESS);
  // The open handle outlives its deleted key, and writes through it report ERROR_KEY_DELETED.
  EXPECT_EQ(SetDword(twig, L"x", 1), ERROR_KEY_DELETED) << "a handle to a deleted key";
  EXPECT_EQ(RegDeleteTreeW(key, L"Branch"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(twig);

  RegCloseKey(Create(L"Again", key));
  EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS) << "empties the key itself";
  wchar_t name[8];
  DWORD length = 8;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  HKEY still = nullptr;
  // The emptied key itself still exists.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del", 0, KEY_READ, &still), ERROR_SUCCESS);
  RegCloseKey(still);
  RegCloseKey(key);
}

TEST_F(Registry, TheThirtyTwoBitViewHasItsOwnSoftwareTreeAndAccessIsChecked) {
  // Created through the 32-bit view, so the key is stored under SOFTWARE\WOW6432Node.
  HKEY key32 = Create(L"SOFTWARE\\Views", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(SetString(key32, L"Where", L"32"), ERROR_SUCCESS);
  LSTATUS status = 0;
  GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", L"Where", &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << "the main tree does not see the 32-bit one";
  // The main view reaches the 32-bit tree by its stored path.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Views", L"Where"), L"32");
  HKEY main = Create(L"Software\\Views", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  ASSERT_EQ(SetString(main, L"Where", L"64"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", L"Where"), L"64");
  // key32 still reads its own tree after the main tree got a value of the same name.
  EXPECT_EQ(GetString(key32, nullptr, L"Where"), L"32");
  // A key outside SOFTWARE is one key in both views.
  HKEY shared = Create(L"SYSTEM\\Views", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(SetString(shared, L"Where", L"both"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SYSTEM\\Views", L"Where"), L"both");

  HKEY key64 = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", 0, KEY_READ | KEY_WOW64_64KEY, &key64),
            ERROR_SUCCESS);
  EXPECT_EQ(GetString(key64, nullptr, L"Where"), L"64");
  EXPECT_EQ(SetString(key64, L"Where", L"there"), ERROR_ACCESS_DENIED) << "opened for reading";
  HKEY both = nullptr;
  // Asking for both views at once is a parameter error.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", 0, KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY,
                          &both),
            ERROR_INVALID_PARAMETER);
  HKEY created = nullptr;
  // Creating a sub-key needs KEY_CREATE_SUB_KEY, which the KEY_READ handle lacks.
  EXPECT_EQ(RegCreateKeyExW(key64, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);

  // Deleting in one view leaves the other.
  HKEY software32 = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_WRITE | KEY_WOW64_32KEY, &software32),
            ERROR_SUCCESS);
  // Through a 32-bit-view handle, the tree deletion removes only WOW6432Node\Views.
  EXPECT_EQ(RegDeleteTreeW(software32, L"Views"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", 0, KEY_READ | KEY_WOW64_32KEY, &both),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", L"Where"), L"64");
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", KEY_WOW64_32KEY, 0), ERROR_FILE_NOT_FOUND);
  // The 32-bit copy is already gone; the main-tree key has no sub-keys, so RegDeleteKeyExW can
  // remove it.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Views", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  for (HKEY key : {key64, key32, main, shared, software32}) RegCloseKey(key);
}

TEST_F(Registry, HivesAreSeparateFilesAndANewMachineHasAnEdition) {
  // A new machine's HKLM already holds this edition value.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"EditionID"),
            L"Professional");
  RegCloseKey(Create(L"Software\\Tarvex", HKEY_CURRENT_USER));
  // An empty value name is the default value, which is read back below with a null name.
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"", L"user"), ERROR_SUCCESS) << "the default value";
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, L"Id", L"classes"), ERROR_SUCCESS);
  LSTATUS status = 0;
  GetString(HKEY_LOCAL_MACHINE, L"Software\\Tarvex", nullptr, &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, nullptr, nullptr), L"user");
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, nullptr, L"Id"), L"classes");
  // HKEY_USERS does not see the value written to HKEY_CLASSES_ROOT.
  GetString(HKEY_USERS, nullptr, L"Id", &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  // HKEY_CLASSES_ROOT is one file, while HKEY_CURRENT_USER is a folder holding one file per user.
  EXPECT_TRUE(std::filesystem::exists(root.Path() / "registry" / "HKEY_CLASSES_ROOT.json"));
  EXPECT_FALSE(std::filesystem::is_empty(root.Path() / "registry" / "HKEY_CURRENT_USER"));
}

TEST_F(Registry, CorruptHiveIsReportedAndNeverOverwritten) {
  const auto file = Platform::MachineFolder("registry") / "HKEY_LOCAL_MACHINE.json";
  std::ofstream(file) << "{ not json";
  HKEY key = nullptr;
  // Both a key create and a value write report ERROR_REGISTRY_CORRUPT instead of replacing the
  // hive.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"v", 1), ERROR_REGISTRY_CORRUPT);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file still holds exactly the text written, so no call rewrote it.
  EXPECT_EQ(text, "{ not json");
}

// Writers in several processes at once never lose each other's values.
TEST_F(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
  // The key is created before forking, so each child only has to open it.
  RegCloseKey(Create(L"SOFTWARE\\Race"));
  constexpr int kProcesses = 4, kValues = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HKEY key = nullptr;
      // Children leave through _exit, which skips atexit handlers and stdio flushing in the copied
      // gtest process; the codes 1 and 2 tell which step failed.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_SET_VALUE, &key) != 0) ::_exit(1);
      for (int i = 0; i < kValues; ++i) {
        // Names p<process>v<index> never collide, so the 100 writes must leave 100 values, and a
        // lost update shows up as a missing name.
        const std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(i);
        if (SetDword(key, name.c_str(), static_cast<DWORD>(i)) != 0) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // All children are reaped before the check, so every write has finished.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      const std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(i);
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size), ERROR_SUCCESS)
          << "lost " << std::string(name.begin(), name.end());
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
  RegCloseKey(key);
}

// This process keeps what it last read or wrote of a hive; another process's
// change is seen at the next read, even one made within the same tick of the file
// clock, with the same size, by a writer that replaced the file twice.
TEST_F(Registry, AnotherProcesssChangeIsSeenRightAfterThisProcessWrote) {
  HKEY key = Create(L"SOFTWARE\Seen");
  // ask carries requests to the child and told carries its answers, so the two processes take
  // strict turns.
  int ask[2], told[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each byte asks for two changes of the value, answered with one byte.
    ::close(ask[1]);
    ::close(told[0]);
    HKEY own = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\Seen", 0, KEY_SET_VALUE, &own) != 0) ::_exit(1);
    for (unsigned char round = 0; ::read(ask[0], &round, 1) == 1;) {
      // 3000 + round and 4000 + round both have four digits for round below 250, so each
      // replacement leaves the file the same size as the one before.
      if (SetDword(own, L"v", 3000 + round) != 0 || SetDword(own, L"v", 4000 + round) != 0) ::_exit(2);
      if (::write(told[1], &round, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ask[0]);
  ::close(told[1]);
  // A failed read yields 0, which never equals an expected 4000 + round.
  const auto get = [key] {
    DWORD value = 0, size = 4;
    return RegGetValueW(key, nullptr, L"v", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS ? value : 0;
  };
  // round stays below 250, so it fits the one byte sent over the pipe and every value keeps four
  // digits.
  for (unsigned char round = 0; round < 250; ++round) {
    // The parent writes first, so the read below must drop what this process last wrote in favour
    // of the child's newer file.
    ASSERT_EQ(SetDword(key, L"v", 1000 + round), ERROR_SUCCESS);
    ASSERT_EQ(::write(ask[1], &round, 1), 1);
    unsigned char done = 0;
    ASSERT_EQ(::read(told[0], &done, 1), 1);
    // Reading 1000 + round or 3000 + round here would mean an outdated copy of the hive was used.
    ASSERT_EQ(get(), 4000u + round) << "round " << int(round);
  }
  ::close(ask[1]);
  int status = 0;
  // After ask[1] is closed, the child's read returns 0, so it leaves its loop and exits with 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(told[0]);
  RegCloseKey(key);
}

}  // namespace

namespace {

// HKEY_CURRENT_USER follows the identity the calling thread acts as.
TEST_F(Registry, CurrentUserFollowsImpersonation) {
  HANDLE other = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(other));
  // While impersonating, HKEY_CURRENT_USER is the other user's hive.
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Who", L"other"), ERROR_SUCCESS);
  ASSERT_TRUE(RevertToSelf());
  LSTATUS status = 0;
  // After RevertToSelf, the test's own hive does not have the value.
  GetString(HKEY_CURRENT_USER, nullptr, L"Who", &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(ImpersonateLoggedOnUser(other));
  // Impersonating again reaches the same hive, where the value was kept.
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, nullptr, L"Who"), L"other");
  ASSERT_TRUE(RevertToSelf());
  CloseHandle(other);
}

}  // namespace
