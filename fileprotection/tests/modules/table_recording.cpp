// A module that answers the quarantine, the remediation and the on-demand scan
// create exports and keeps the file-operations table address it was handed, so
// a test sees which table reached the module. Installed as "quarantine.dll",
// "remediation.dll" and "manualscan.dll".
#include <cstdint>

#include "fileprotection/abi/manualscan_abi.h"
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

__attribute__((visibility("default"))) Velqa::OnDemandScan::OnDemandScanCode OnDemandScanCreateV5(
    const Velqa::OnDemandScan::OnDemandScanCreationVersion*, const void* record, std::uint64_t, std::uint64_t,
    Velqa::OnDemandScan::OnDemandScanHandle* instance) {
  g_table = static_cast<const Velqa::OnDemandScan::OnDemandScanCreationRecord*>(record)->fileOperations;
  *instance = &g_instance;
  return 0;
}

__attribute__((visibility("default"))) Velqa::OnDemandScan::OnDemandScanCode OnDemandScanDestroy(
    Velqa::OnDemandScan::OnDemandScanHandle* instance) {
  *instance = nullptr;
  return 0;
}

__attribute__((visibility("default"))) const void* RecordedFileOperations() { return g_table; }
}
