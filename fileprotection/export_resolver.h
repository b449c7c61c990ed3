#pragma once
// Exports of a closed module, looked up by name on first use.

#include <map>
#include <mutex>
#include <string>

#include "platform/core/win_types.h"

namespace Velqa {

// Resolves each export name of a module once, safely from any thread.
class ExportResolver {
 public:
  // Fills `cell` from the module on the first call for `name`; throws a system
  // error "Could not find {} function." when the export is missing.
  template <typename Function>
  void Resolve(Function& cell, HMODULE module, const char* name) {
    if (IsResolved(name)) return;
    std::lock_guard guard(m_resolution);
    if (IsResolved(name)) return;
    cell = reinterpret_cast<Function>(Lookup(module, name));
    MarkResolved(name);
  }

 private:
  bool IsResolved(const char* name);
  void MarkResolved(const char* name);
  static FARPROC Lookup(HMODULE module, const char* name);

  std::map<std::string, bool> m_resolved;
  std::mutex m_resolution;
  std::mutex m_set;
};

}  // namespace Velqa
