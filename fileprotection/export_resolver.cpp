/*
 * Keeps the per-name resolved flags behind their own mutex, so Resolve's double check can read
 * them while another thread holds the resolution lock. A missing export becomes a Win32 system
 * error carrying GetLastError.
 */
#include "fileprotection/export_resolver.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa {

bool ExportResolver::IsResolved(const char* name) {
  std::lock_guard guard(m_set);
  return m_resolved[name];
}

void ExportResolver::MarkResolved(const char* name) {
  std::lock_guard guard(m_set);
  m_resolved[name] = true;
}

FARPROC ExportResolver::Lookup(HMODULE module, const char* name) {
  const FARPROC entry = GetProcAddress(module, name);
  if (!entry)
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            fmt::format("Could not find {} function.", name));
  return entry;
}

}  // namespace Velqa
