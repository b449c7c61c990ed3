#pragma once
// Owners of Windows resources and clean-up guards that run however a block is left.

#include <functional>
#include <memory>
#include <utility>

#include "platform/core/win_types.h"

namespace Velqa {

// Holds a value and calls its deleter with it at the end, whatever the value
// (null and INVALID_HANDLE_VALUE included): the deleter decides.
template <typename T>
class Scoped {
 public:
  Scoped(T value, std::function<void(T)> deleter) : m_value(std::move(value)), m_deleter(std::move(deleter)) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  virtual ~Scoped() {
    if (m_deleter) m_deleter(m_value);
  }

  // Lets a Windows call fill the value in place.
  virtual T* Get() { return &m_value; }

 private:
  T m_value;
  std::function<void(T)> m_deleter;
};

// Runs its action at scope end unless disarmed; exceptions of the action are dropped.
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()> action) : m_action(std::move(action)) {}
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;
  ~OnScopeExit() {
    try {
      if (m_action) m_action();
    } catch (...) {
    }
  }

  // Disarms the guard.
  void SetAction() {
    m_action = [] {};
  }

 private:
  std::function<void()> m_action;
};

// Frees memory that Windows allocated for the caller (LocalFree, CoTaskMemFree,
// FreeSid, ...) at scope end and nulls the variable. Code that frees it on its
// normal path clears the variable first or disarms the guard.
template <typename Pointer, auto Free>
class MemoryReleaseGuard {
 public:
  explicit MemoryReleaseGuard(Pointer& variable) : m_variable(variable) {}
  MemoryReleaseGuard(const MemoryReleaseGuard&) = delete;
  MemoryReleaseGuard& operator=(const MemoryReleaseGuard&) = delete;
  ~MemoryReleaseGuard() {
    if (m_armed && m_variable) {
      Free(m_variable);
      m_variable = nullptr;
    }
  }

  void Disarm() { m_armed = false; }

 private:
  Pointer& m_variable;
  bool m_armed = true;
};

// Owns one handle; the deleter is not called for null or INVALID_HANDLE_VALUE.
class WinHandle {
 public:
  WinHandle(HANDLE handle, std::function<void(HANDLE)> deleter)
      : m_handle(handle), m_deleter(std::move(deleter)) {}
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle();

  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
  std::function<void(HANDLE)> m_deleter;
};

// The deleter of handles closed with CloseHandle.
void CloseHandleDeleter(HANDLE handle);

// A shared WinHandle closed with CloseHandle.
std::shared_ptr<WinHandle> MakeWinHandle(HANDLE handle);

// Release action of guards that own a loaded module: FreeLibrary unless null.
void FreeLibraryDeleter(HMODULE& module);

// The instance that the AMSI engine plug-in "vqamsitvx.dll" made for the engine.
struct AmsiPluginHolder {
  void* context = nullptr;
};

// Hands a held instance back to the loaded plug-in ("vqamsitvx_uninitialize"),
// releases the plug-in, and frees the holder in every case. A plug-in that is
// not loaded or lacks the export is left alone.
void AmsiPluginHolderDeleter(AmsiPluginHolder* holder);

// Does nothing on success; otherwise logs "<text> Error: <last error>" and
// throws std::system_error with the last error in the system category.
void CheckWinApiResult(bool success, const char* text);

}  // namespace Velqa
