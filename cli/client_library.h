#pragma once
// The program's side of the client library "tarvexclient.dll": loading it from
// the executable's folder, and a typed layer over its factory that counts the
// library objects the program holds. When the last one is released the module
// is freed; the next request loads it again.

#include <cstdint>
#include <memory>
#include <string>

#include "modules/tarvexclient/tarvex_client_sdk.h"
#include "platform/core/win_types.h"

namespace Velqa::TarvexSdk {

// Loads "tarvexclient.dll" from `folder` (the executable's folder when empty)
// unless it is loaded already; 0 or the Win32 error of the load or the lookup.
DWORD LoadClientLibrary(const std::wstring& folder = {});

class Sdk {
 public:
  // Clears the last error; loads the library when no object is alive. None
  // when it cannot be loaded (the error is kept for GetLastError).
  static IFactory* GetFactory();
  static std::int32_t GetLastError();
  static void SetLogCallback(LogCallback callback);

  // Empty when the library refuses; its answer is then GetLastError.
  static std::shared_ptr<ITvxClient> CreateClient(int argument);
  static std::shared_ptr<ITrustedProcessLauncher> CreateTrustedProcessLauncher(
      const std::shared_ptr<ITvxClient>& client);
  static std::shared_ptr<IUpdater> CreateUpdater(const std::shared_ptr<ITvxClient>& client);
  static std::shared_ptr<IUninstaller> CreateUninstaller(const std::shared_ptr<ITvxClient>& client);

  // Owns a library object: the deleter releases it and frees the library with
  // the last live object.
  template <typename T>
  static std::shared_ptr<T> MakeShared(T* object) {
    AddLiveObject();
    return std::shared_ptr<T>(object, [](T* held) {
      held->Release();
      ReleaseLiveObject();
    });
  }

  // Library objects the program holds now.
  static std::int32_t LiveObjects();
  // Whether the module is loaded with its export found.
  static bool IsLoaded();

 private:
  static void AddLiveObject();
  static void ReleaseLiveObject();
};

}  // namespace Velqa::TarvexSdk

namespace Velqa::Tarvex {

// The log function handed to the library: 0 debug, 1 information, 2 error into
// the command log; other levels are dropped.
void ClientLogCallback(int level, const char* text);

}  // namespace Velqa::Tarvex
