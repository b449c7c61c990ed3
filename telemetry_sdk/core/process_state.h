#pragma once
// The telemetry library's configuration record and its one process-wide state:
// working directory, log, mutexes, stop event, product facts, secrets in key
// slots, proxy settings; and the path functions the library builds on.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/crypto.h"

namespace Velqa::Telemetry {

class TelemetrySDK;

enum class ClientType : std::int32_t { None = 0, Production = 1, Test = 2, QA = 3 };
enum class ServerType : std::int32_t { None = 0, Production = 1, Acceptance = 2, Devel = 3 };
enum class CaStore : std::int32_t { None = 0, Windows = 1, Cacert = 2 };

// What the library is started with; texts are borrowed, the library copies what it keeps.
struct InitConfig {
  const wchar_t* workingDirectory = nullptr;  // null counts as empty
  const wchar_t* loggingDirectory = nullptr;  // null: the working directory
  const wchar_t* logName = nullptr;           // null or empty: the plain log name
  const char* installId = nullptr;            // null: the telemetry unique id
  const char* productVersion = nullptr;
  const char* productType = nullptr;
  const char* productCustomerName = nullptr;
  std::int32_t productId = 0;
  std::int32_t clientType = 0;
  std::int32_t serverType = 0;
  const char* protectionCloudApiKey = nullptr;
  const char* dataCollectionApiKey = nullptr;
  std::uint8_t proxyEnabled = 0;
  const char* proxyUser = nullptr;
  const char* proxyPassword = nullptr;
  const char* proxyServer = nullptr;
  std::uint32_t proxyPort = 0;
  std::uint32_t proxyType = 0;  // CURLPROXY_*, applied when the proxy is enabled
};

struct CaBlob {
  const char* text = nullptr;
  std::size_t length = 0;
  std::uint32_t flags = 0;
};

// One per process (State()). The start and stop fill and clear it.
struct LibraryState {
  std::int32_t started = 0;  // 0 stopped, 2 started
  std::atomic<TelemetrySDK*> core{nullptr};  // read by report operations on any thread
  std::wstring workingDirectory;
  std::wstring loggingDirectory;
  std::wstring logFilePath;
  HMODULE libraryModule = nullptr;
  HANDLE localMutex = nullptr;
  HANDLE globalMutex = nullptr;
  HANDLE stopEvent = nullptr;  // manual reset; made by the start, never closed
  CaStore caStore = CaStore::Cacert;
  CaBlob caBlob;
  std::string installId;
  std::string productVersion;
  std::string productType;
  std::string productCustomerName;
  std::int32_t productId = -1;
  std::int32_t clientType = 1;
  std::int32_t serverType = 1;
  bool proxyEnabled = false;
  std::string proxyServer;
  std::uint32_t proxyPort = 0;
  std::uint32_t proxyType = 5;
};

LibraryState& State();

// The four key slots, keyed with random bytes at process start and cleared at exit.
MemoryKeySlot& ProtectionCloudKeySlot();
MemoryKeySlot& DataCollectionKeySlot();
MemoryKeySlot& ProxyUserSlot();
MemoryKeySlot& ProxyPasswordSlot();

struct TelemetryProxySettings {
  std::uint8_t enabled = 0;
  std::string user;
  std::string password;
  std::string server;
  std::uint32_t port = 0;
  std::uint32_t type = 5;
};

// Copies the proxy settings under the local mutex, user and password decrypted.
TelemetryProxySettings GetTelemetryProxySettings();

// Normalises the path, creates it with the library's access list when missing and
// keeps it, unless a working directory is already set. Always 0.
DWORD SetWorkingDirectory(const wchar_t* path);
// Opens the library log once per start in the directory (null: the working
// directory) as "\Qov.log" or "\Qov.<logName>.log" and writes the start banner.
DWORD OpenLibraryLog(const wchar_t* directory, const wchar_t* logName);
// "Global\" and the working directory in a lower-case, flat form ("C" when empty):
// the machine-wide mutex; then the unnamed local mutex. 0 or the Win32 error.
DWORD CreateGlobalMutex();
// The global mutex's name for a working directory.
std::wstring GlobalMutexName(const std::wstring& workingDirectory);

inline constexpr char kTelemetryVersion[] = "1.0.2609.2318";

namespace Path {
// Backslashes only, one at a time, none at the end, the drive letter upper case.
std::wstring Normalize(const wchar_t* path);
// The base joined with the GUID's text; with `create` both exist afterwards. Empty on failure.
std::wstring AppendDirectory(const std::wstring& base, const GUID& guid, bool create);
// The base joined with "%04d" of the number, or with the name.
std::wstring AppendFile(const std::wstring& base, int number);
std::wstring AppendFile(const std::wstring& base, const std::wstring& name);
}  // namespace Path

}  // namespace Velqa::Telemetry
