/*
 * Answers the code-integrity system information class. On success it sets the enabled bit, plus
 * the test-signing bit when the machine's state file says so; SetTestSigning rewrites that file.
 */
#include "platform/processes/code_integrity.h"

#include <json/json.h>

#include <fstream>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace Platform {
namespace {
std::filesystem::path StateFile() { return MachineFolder("os") / "codeintegrity.json"; }

bool TestSigning() {
  Json::Value state;
  if (ReadMachineJson(StateFile(), state) != MachineFileRead::Read) return false;
  return BoolMember(state, "TestSigning");
}
}  // namespace

NTSTATUS QuerySystemInformation(ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
  if (infoClass != SystemCodeIntegrityInformation) return STATUS_INVALID_INFO_CLASS;
  // The needed size is reported before validation, so a caller whose Length field is not the
  // record size learns what to set.
  if (returned) *returned = sizeof(SYSTEM_CODEINTEGRITY_INFORMATION);
  auto* record = static_cast<SYSTEM_CODEINTEGRITY_INFORMATION*>(info);
  if (!record || length < sizeof(SYSTEM_CODEINTEGRITY_INFORMATION) || record->Length != sizeof(*record))
    return STATUS_INFO_LENGTH_MISMATCH;
  record->CodeIntegrityOptions = CODEINTEGRITY_OPTION_ENABLED | (TestSigning() ? CODEINTEGRITY_OPTION_TESTSIGN : 0);
  return STATUS_SUCCESS;
}

void SetTestSigning(bool enabled) {
  Json::Value state(Json::objectValue);
  state["TestSigning"] = enabled;
  WriteMachineJson(StateFile(), state);
}

}  // namespace Platform
