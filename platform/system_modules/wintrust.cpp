// wintrust.dll of the emulated machine: catalog administrator contexts, which
// tell a caller that the system verifies catalogs with SHA-1 and SHA-256. It
// verifies no catalog. The machine's switch file "os/wintrust-missing" keeps it
// out of the system folder.

#include <mutex>
#include <set>

#include "platform/core/last_error.h"
#include "platform/core/text.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using HCATADMIN = HANDLE;

namespace {

struct CatalogAdmin {};

std::mutex g_lock;
std::set<CatalogAdmin*> g_contexts;  // live contexts; a release of anything else fails

}  // namespace

// No algorithm means SHA-1, as on Windows. The strong-signature policy is not looked at.
EXPORT BOOL CryptCATAdminAcquireContext2(HCATADMIN* catAdmin, const GUID* /*subsystem*/, PCWSTR hashAlgorithm,
                                         const void* /*strongHashPolicy*/, DWORD /*flags*/) {
  if (!catAdmin) return Platform::Fail(ERROR_INVALID_PARAMETER);
  *catAdmin = nullptr;
  if (hashAlgorithm && !Platform::EqualsNoCase(hashAlgorithm, L"SHA1") && !Platform::EqualsNoCase(hashAlgorithm, L"SHA256"))
    return Platform::Fail(ERROR_INVALID_PARAMETER);
  auto* context = new CatalogAdmin;
  std::lock_guard lock(g_lock);
  g_contexts.insert(context);
  *catAdmin = context;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

EXPORT BOOL CryptCATAdminReleaseContext(HCATADMIN catAdmin, DWORD /*flags*/) {
  auto* context = static_cast<CatalogAdmin*>(catAdmin);
  {
    std::lock_guard lock(g_lock);
    if (!g_contexts.erase(context)) return Platform::Fail(ERROR_INVALID_PARAMETER);
  }
  delete context;
  return TRUE;
}
