/*
 * Tests the code-integrity query in two ways. The first finds NtQuerySystemInformation by dlopen
 * in the ntdll.dll under a temporary system root and checks that the test-signing bit follows
 * SetTestSigning. The second calls Platform::QuerySystemInformation directly and checks the NT
 * status for a wrong class or a wrong length.
 */
#include "platform/processes/code_integrity.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {
using QueryFunction = NTSTATUS (*)(ULONG, PVOID, ULONG, PULONG);

// Loads the machine's ntdll.dll the way product code finds it: from the system folder.
QueryFunction LoadQuery(void*& module) {
  const auto path = Platform::SystemRoot() / "drive_c/Windows/System32/ntdll.dll";
  // RTLD_NOW resolves every symbol at load, so a library that cannot be bound fails here rather
  // than at the first call.
  module = ::dlopen(path.c_str(), RTLD_NOW);
  if (!module) return nullptr;
  return reinterpret_cast<QueryFunction>(::dlsym(module, "NtQuerySystemInformation"));
}
}  // namespace

TEST(CodeIntegrity, TestSigningFollowsTheMachineThroughNtdll) {
  Platform::Testing::TempSystemRoot root;
  void* module = nullptr;
  auto query = LoadQuery(module);
  ASSERT_NE(query, nullptr) << "ntdll.dll installed into System32";

  // The first field is the structure's own length, which the query checks. The options start at
  // zero, so any bit seen afterwards was set by the query.
  SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof(info), 0};
  ULONG returned = 0;
  ASSERT_EQ(query(SystemCodeIntegrityInformation, &info, sizeof(info), &returned), STATUS_SUCCESS);
  EXPECT_EQ(info.CodeIntegrityOptions & CODEINTEGRITY_OPTION_TESTSIGN, 0u) << "off by default";

  Platform::SetTestSigning(true);
  // Both fields are reset so that the second answer cannot carry over from the first.
  info = {sizeof(info), 0};
  ASSERT_EQ(query(SystemCodeIntegrityInformation, &info, sizeof(info), &returned), STATUS_SUCCESS);
  EXPECT_NE(info.CodeIntegrityOptions & CODEINTEGRITY_OPTION_TESTSIGN, 0u);
  ::dlclose(module);
}

TEST(CodeIntegrity, BadQueriesFailWithNtStatus) {
  Platform::Testing::TempSystemRoot root;
  SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof(info), 0};
  // Any class other than SystemCodeIntegrityInformation is refused with STATUS_INVALID_INFO_CLASS.
  EXPECT_EQ(Platform::QuerySystemInformation(5, &info, sizeof(info), nullptr), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(Platform::QuerySystemInformation(SystemCodeIntegrityInformation, &info, 4, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  // A buffer of the right size is still refused when the Length field inside it is zero.
  info.Length = 0;
  EXPECT_EQ(Platform::QuerySystemInformation(SystemCodeIntegrityInformation, &info, sizeof(info), nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
}
