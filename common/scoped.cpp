/*
 * Holds the out-of-line parts of the resource owners. These close a held handle, free a library,
 * hand an AMSI plug-in instance back before deleting its holder, and turn a failed Windows call
 * into a logged system error.
 */
#include "common/scoped.h"

#include <system_error>

#include "common/logging.h"
#include "platform/core/handles.h"
#include "platform/files/module.h"

namespace Velqa {
namespace {
const Logging::Logger g_logger("Tarvex");
}  // namespace

WinHandle::~WinHandle() {
  // Both null and INVALID_HANDLE_VALUE count as no handle, because Windows calls use either one to
  // signal failure.
  if (m_handle && m_handle != INVALID_HANDLE_VALUE && m_deleter) m_deleter(m_handle);
  m_handle = nullptr;
}

void CloseHandleDeleter(HANDLE handle) { CloseHandle(handle); }

std::shared_ptr<WinHandle> MakeWinHandle(HANDLE handle) {
  return std::make_shared<WinHandle>(handle, CloseHandleDeleter);
}

void FreeLibraryDeleter(HMODULE& module) {
  if (module) FreeLibrary(module);
}

void AmsiPluginHolderDeleter(AmsiPluginHolder* holder) {
  if (holder && holder->context) {
    // GetModuleHandleA only finds a module that is already loaded. Uninitialize runs before
    // FreeLibrary, while the module's code is still mapped.
    if (HMODULE module = GetModuleHandleA("vqamsitvx.dll")) {
      using Uninitialize = void (*)(void* context);
      if (auto uninitialize = reinterpret_cast<Uninitialize>(
              reinterpret_cast<void*>(GetProcAddress(module, "vqamsitvx_uninitialize")))) {
        uninitialize(holder->context);
        FreeLibrary(module);
      }
    }
  }
  delete holder;
}

void CheckWinApiResult(bool success, const char* text) {
  if (success) return;
  // The error is read first, before logging can make other Windows calls that overwrite the last
  // error.
  const DWORD error = GetLastError();
  Logging::LogError(g_logger, "{} Error: {}", text ? text : "", error);
  throw std::system_error(static_cast<int>(error), Platform::Win32Category(), text ? text : "");
}

}  // namespace Velqa
