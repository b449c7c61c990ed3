/*
 * Loads tarvexclient.dll on demand, resolves its factory export, and hands out client objects made
 * by that factory as shared pointers. A count of live objects decides when the library may be
 * loaded again, and freeing the last one unloads it. Every Sdk call first clears the last error; a
 * failed load or a refused creation stores its code there for Sdk::GetLastError. ClientLogCallback
 * routes the library's log lines to the command log.
 */
#include "cli/client_library.h"

#include <atomic>
#include <exception>
#include <vector>

#include "cli/command_log.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::TarvexSdk {
namespace {

constexpr wchar_t kLibraryName[] = L"tarvexclient.dll";
// Answered when the library's path cannot be built.
constexpr DWORD kPathBuildFailed = 31;  // ERROR_GEN_FAILURE

// Module handle and loaded flag are touched only from the command's thread;
// the count and the last error also from the library's threads.
HMODULE g_module = nullptr;
// Set only once the module is loaded and its factory export resolved.
bool g_loaded = false;
GetTarvexClientFactoryFunction g_factoryEntry = nullptr;
// Raised and lowered through AddLiveObject and ReleaseLiveObject; reaching zero unloads the
// library.
std::atomic<std::int32_t> g_liveObjects{0};
// Cleared at the start of each Sdk call, so it describes only the latest one.
std::atomic<std::int32_t> g_lastError{0};

// The folder of the running executable with its trailing "\", or empty.
std::wstring ExecutableFolder() {
  // GetModuleFileNameW fills the whole buffer when the path is cut short, so the buffer doubles
  // until the length is smaller: a 300-character path gives 260, then 300 in a 520 buffer.
  std::vector<wchar_t> buffer(260);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) {
      const std::wstring path(buffer.data(), length);
      const auto slash = path.rfind(L'\\');
      // Keeps the backslash, so the library name can be appended directly.
      return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Clears all three so that the next load starts over from nothing.
void FreeClientLibrary() {
  if (g_module) FreeLibrary(g_module);
  g_module = nullptr;
  g_loaded = false;
  g_factoryEntry = nullptr;
}

// Asks the factory for an object; a refusal becomes the last error.
template <typename T, typename Maker>
std::shared_ptr<T> Create(Maker create) {
  IFactory* factory = Sdk::GetFactory();
  // GetFactory has already stored the reason in the last error.
  if (!factory) return {};
  T* object = nullptr;
  const int answer = create(factory, &object);
  if (answer != 0 || !object) {
    // A refusal stores its code; a zero answer with no object returns nothing and leaves the last
    // error at zero.
    g_lastError = answer;
    return {};
  }
  return Sdk::MakeShared(object);
}

}  // namespace

DWORD LoadClientLibrary(const std::wstring& folder) {
  // Once loaded, later calls do nothing, whatever folder they name.
  if (g_loaded) return 0;
  std::wstring path;
  try {
    // An empty folder means the running executable's folder.
    path = (folder.empty() ? ExecutableFolder() : folder) + kLibraryName;
  } catch (const std::exception&) {
    return kPathBuildFailed;
  }
  // A module kept from an earlier attempt that lacked the export is reused, not loaded again.
  if (!g_module) {
    g_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!g_module) return ::GetLastError();
  }
  // A module without the export stays loaded without the flag.
  g_factoryEntry = reinterpret_cast<GetTarvexClientFactoryFunction>(GetProcAddress(g_module, kFactoryExportName));
  // Answers the error of the failed lookup, while the module stays loaded.
  if (!g_factoryEntry) return ::GetLastError();
  g_loaded = true;
  return 0;
}

IFactory* Sdk::GetFactory() {
  g_lastError = 0;
  // A load is attempted only while no objects are live.
  if (g_liveObjects.load() == 0) {
    const DWORD error = LoadClientLibrary();
    if (error != 0) {
      g_lastError = static_cast<std::int32_t>(error);
      return nullptr;
    }
  }
  // The export is called anew on every request for the factory.
  return g_factoryEntry ? g_factoryEntry() : nullptr;
}

std::int32_t Sdk::GetLastError() { return g_lastError.load(); }

void Sdk::SetLogCallback(LogCallback callback) {
  // Without a factory the callback is not set, and the last error holds the reason.
  if (IFactory* factory = GetFactory()) factory->SetLogCallback(callback);
}

std::shared_ptr<ITvxClient> Sdk::CreateClient(int argument) {
  g_lastError = 0;
  return Create<ITvxClient>(
      [argument](IFactory* factory, ITvxClient** client) { return factory->CreateClient(client, argument); });
}

std::shared_ptr<ITrustedProcessLauncher> Sdk::CreateTrustedProcessLauncher(const std::shared_ptr<ITvxClient>& client) {
  g_lastError = 0;
  // The client is captured by reference, which holds because Create calls the lambda before
  // returning; an empty client passes null.
  return Create<ITrustedProcessLauncher>([&client](IFactory* factory, ITrustedProcessLauncher** launcher) {
    return factory->CreateTrustedProcessLauncher(launcher, client.get());
  });
}

std::shared_ptr<IUpdater> Sdk::CreateUpdater(const std::shared_ptr<ITvxClient>& client) {
  g_lastError = 0;
  return Create<IUpdater>(
      [&client](IFactory* factory, IUpdater** updater) { return factory->CreateUpdater(updater, client.get()); });
}

std::shared_ptr<IUninstaller> Sdk::CreateUninstaller(const std::shared_ptr<ITvxClient>& client) {
  g_lastError = 0;
  return Create<IUninstaller>([&client](IFactory* factory, IUninstaller** uninstaller) {
    return factory->CreateUninstaller(uninstaller, client.get());
  });
}

std::int32_t Sdk::LiveObjects() { return g_liveObjects.load(); }
bool Sdk::IsLoaded() { return g_loaded; }

void Sdk::AddLiveObject() { ++g_liveObjects; }

// The last object released frees the library and clears the loaded state.
void Sdk::ReleaseLiveObject() {
  if (--g_liveObjects == 0) FreeClientLibrary();
}

}  // namespace Velqa::TarvexSdk

namespace Velqa::Tarvex {

void ClientLogCallback(int level, const char* text) {
  // Called by the library: nothing may leave here, and a line that cannot be
  // written (the settings unreadable for this account) is lost.
  try {
    // Levels 0 to 2 map to debug, info and error; any other level, a null text or a disabled level
    // is dropped.
    if (level < 0 || level > 2 || !text || !IsCommandLogLevelEnabled(level)) return;
    const auto logger = GetCommandLogger();
    if (!logger) return;
    switch (level) {
      case 0: logger->debug(text); break;
      case 1: logger->info(text); break;
      default: logger->error(text); break;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace Velqa::Tarvex
