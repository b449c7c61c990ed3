/*
 * Tests a Windows-style environment on a POSIX host, through GetEnvironmentVariableW,
 * SetEnvironmentVariableW, ExpandEnvironmentStringsW and GetWindowsDirectoryW. Names match in any
 * case, and the emulated machine variables win over host variables of the same name. Changes made
 * with SetEnvironmentVariableW stay out of the host environment that getenv reads. Get turns a
 * zero result into the marker "<unset>", and Expand drops the terminator that the returned count
 * includes.
 */
#include "platform/core/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/core/last_error.h"
#include "platform/security/sid.h"
#include "platform/core/text.h"

namespace {

// A zero result covers both an unset variable and one set to an empty string, so both read as
// "<unset>"; SetAndRemoveInThisProcess tells them apart through GetLastError.
std::wstring Get(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  return length ? std::wstring(buffer, length) : L"<unset>";
}

std::wstring Expand(const wchar_t* text) {
  wchar_t buffer[1024];
  // The count includes the terminating null, so "%systemdrive%" returns 3 and the string keeps the
  // 2 characters "C:".
  const DWORD needed = ExpandEnvironmentStringsW(text, buffer, 1024);
  EXPECT_GT(needed, 0u);
  return std::wstring(buffer, needed - 1);
}

TEST(Environment, TheMachineHasWindowsVariables) {
  // An effective uid of 0 stands for SYSTEM, whose profile and temp folders lie under C:\Windows;
  // any other uid gets a profile under C:\Users named after its account.
  const bool system = ::geteuid() == 0;
  const std::wstring profile = system ? L"C:\\Windows\\system32\\config\\systemprofile"
                                      : L"C:\\Users\\" + Platform::AccountNameForUid(::geteuid());
  struct Case {
    const wchar_t* name;
    std::wstring value;
  } cases[] = {
      {L"SystemRoot", L"C:\\Windows"},
      {L"WINDIR", L"C:\\Windows"},
      {L"systemdrive", L"C:"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
      {L"PUBLIC", L"C:\\Users\\Public"},
      {L"USERPROFILE", profile},
      {L"APPDATA", profile + L"\\AppData\\Roaming"},
      {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
      {L"TEMP", system ? L"C:\\Windows\\Temp" : profile + L"\\AppData\\Local\\Temp"},
      {L"TMP", system ? L"C:\\Windows\\Temp" : profile + L"\\AppData\\Local\\Temp"},
      {L"USERNAME", system ? L"SYSTEM" : Platform::AccountNameForUid(::geteuid())},
      {L"USERDOMAIN", system ? L"WORKGROUP" : Platform::ComputerName()},
      {L"ComputerName", Platform::ComputerName()},
  };
  for (const auto& test : cases) EXPECT_EQ(Get(test.name), test.value) << Platform::ToUtf8(test.name);
}

TEST(Environment, HostVariablesStayVisibleByTheirNames) {
  ::setenv("TARVEX_TEST_HOST_VAR", "host value", 1);
  EXPECT_EQ(Get(L"TARVEX_TEST_HOST_VAR"), L"host value");
  // The lower-case spelling also finds the host variable, so case is ignored for names that come
  // from the host too.
  EXPECT_EQ(Get(L"tarvex_test_host_var"), L"host value");
  ::setenv("TEMP", "/tmp", 1);
  // Only the drive prefix is compared, because the rest of the machine TEMP depends on the
  // account, as the first test shows.
  EXPECT_EQ(Get(L"TEMP").substr(0, 3), L"C:\\") << "the machine's own variables win";
  ::unsetenv("TEMP");
  ::unsetenv("TARVEX_TEST_HOST_VAR");
}

TEST(Environment, SetAndRemoveInThisProcess) {
  EXPECT_TRUE(SetEnvironmentVariableW(L"Tarvex_Set", L"one"));
  EXPECT_EQ(Get(L"TARVEX_SET"), L"one");
  EXPECT_EQ(::getenv("Tarvex_Set"), nullptr) << "the host environment is left alone";
  // An empty value keeps the variable: the read returns 0 but sets the last error to ERROR_SUCCESS
  // over the 123 put there first. After removal the same read gives ERROR_ENVVAR_NOT_FOUND.
  EXPECT_TRUE(SetEnvironmentVariableW(L"TARVEX_set", L""));
  SetLastError(123);
  wchar_t buffer[4] = {L'x'};
  EXPECT_EQ(GetEnvironmentVariableW(L"tarvex_SET", buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "set but empty";
  EXPECT_TRUE(SetEnvironmentVariableW(L"tarvex_set", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(L"TARVEX_SET", buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  // A machine variable can be overridden and removed in this process; once removed it reads as
  // unset and does not fall back to C:\Windows.
  EXPECT_TRUE(SetEnvironmentVariableW(L"SystemRoot", L"D:\\Win"));
  EXPECT_EQ(Get(L"SYSTEMROOT"), L"D:\\Win");
  EXPECT_TRUE(SetEnvironmentVariableW(L"SystemRoot", nullptr));
  EXPECT_EQ(Get(L"SystemRoot"), L"<unset>");

  // An empty name and a name holding '=' are both refused; the last error is zeroed first so the
  // check shows the call itself set it.
  for (const wchar_t* bad : {L"", L"A=B"}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableW(bad, L"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Environment, GetUsesWindowsBufferSizes) {
  SetEnvironmentVariableW(L"TARVEX_SIZE", L"12345");
  wchar_t buffer[8] = {};
  // When the buffer can't hold the 5 characters plus terminator, the call returns the needed 6 and
  // copies nothing; when it can, it returns 5, the length without terminator.
  struct Case {
    DWORD size;
    DWORD result;
    const wchar_t* copied;
  } cases[] = {
      {0, 6, L""}, {5, 6, L""}, {6, 5, L"12345"}, {8, 5, L"12345"},
  };
  for (const auto& test : cases) {
    // Cleared each round so a copy left by an earlier case cannot pass a later one.
    std::fill(std::begin(buffer), std::end(buffer), L'\0');
    EXPECT_EQ(GetEnvironmentVariableW(L"TARVEX_SIZE", buffer, test.size), test.result) << test.size;
    EXPECT_EQ(std::wstring(buffer), test.copied) << test.size;
  }
  EXPECT_EQ(GetEnvironmentVariableW(L"TARVEX_SIZE", nullptr, 0), 6u);
}

TEST(Environment, ExpandReplacesKnownNamesOnly) {
  SetEnvironmentVariableW(L"TARVEX_A", L"alpha");
  SetEnvironmentVariableW(L"TARVEX_EMPTY", L"");
  // Only a set name between two percent signs is replaced. An unknown name keeps its percent
  // signs, and its closing one can open the next name: in "%TARVEX_UNKNOWN%TARVEX_A%" the second
  // and third percent signs enclose TARVEX_A.
  struct Case {
    const wchar_t* text;
    const wchar_t* expanded;
  } cases[] = {
      {L"%SystemRoot%\\System32", L"C:\\Windows\\System32"},
      {L"%systemdrive%%TARVEX_A%", L"C:alpha"},
      {L"x%TARVEX_A%y%TARVEX_A%z", L"xalphayalphaz"},
      {L"%TARVEX_UNKNOWN%\\file", L"%TARVEX_UNKNOWN%\\file"},
      {L"50% of %TARVEX_A%", L"50% of alpha"},
      {L"%TARVEX_UNKNOWN%TARVEX_A%", L"%TARVEX_UNKNOWNalpha"},
      {L"%%", L"%%"},
      {L"100%", L"100%"},
      {L"[%TARVEX_EMPTY%]", L"[]"},
      {L"no variables", L"no variables"},
      {L"", L""},
  };
  for (const auto& test : cases) EXPECT_EQ(Expand(test.text), test.expanded) << Platform::ToUtf8(test.text);
}

TEST(Environment, ExpandAnswersTheSizeItNeeds) {
  SetEnvironmentVariableW(L"TARVEX_A", L"alpha");
  const wchar_t* text = L"<%TARVEX_A%>";  // "<alpha>": 7 characters and the terminator
  wchar_t buffer[16];
  // 0, 1 and 7 are all too small for "<alpha>" and its terminator; each returns the needed 8, and
  // the '#' at buffer[size] shows nothing was written past the given size.
  for (DWORD size : {0u, 1u, 7u}) {
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(text, size ? buffer : nullptr, size), 8u) << size;
    EXPECT_EQ(buffer[size], L'#') << "nothing written past the buffer";
  }
  // With room, the count still includes the terminator, unlike GetEnvironmentVariableW, which
  // leaves it out once the value is copied.
  EXPECT_EQ(ExpandEnvironmentStringsW(text, buffer, 8), 8u);
  EXPECT_EQ(std::wstring(buffer), L"<alpha>");
}

TEST(Environment, WindowsDirectory) {
  wchar_t buffer[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
  EXPECT_EQ(std::wstring(buffer), L"C:\\Windows");
  // "C:\Windows" is 10 characters, so a 10-character buffer leaves no room for the terminator and
  // the call returns 11, the size needed.
  EXPECT_EQ(GetWindowsDirectoryW(buffer, 10), 11u);
}

}  // namespace
