// A module that answers both the quarantine and the remediation create export
// and keeps the file-operations table address it was handed, so a test sees
// which table reached the module. Installed as "quarantine.dll" and as
// "remediation.dll".
#include <cstdint>

#include "fileprotection/abi/remediation_abi.h"

namespace {
const void* g_table = nullptr;
int g_instance = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t QuarantineCreateV4(void** instance, const char*, std::uintptr_t,
                                                                       const void* fileOperations, const void*) {
  g_table = fileOperations;
  *instance = &g_instance;
  return 0;
}

__attribute__((visibility("default"))) std::uint32_t RemediationCreateV7(
    const Velqa::Remediation::RemediationVersionRecord*, const Velqa::Remediation::RemediationConfiguration*,
    const Velqa::Remediation::RemediationCallbacks* callbacks, Velqa::Remediation::RemediationHandle* handle) {
  g_table = callbacks->fileOperations;
  *handle = &g_instance;
  return 0;
}

__attribute__((visibility("default"))) std::uint32_t RemediationDestroyV2(Velqa::Remediation::RemediationHandle* handle) {
  *handle = nullptr;
  return 0;
}

__attribute__((visibility("default"))) const void* RecordedFileOperations() { return g_table; }
}
