/*
 * Holds the process-wide library state and the helpers that set it up once: working directory, log
 * file, and global and local mutexes. Four secret slots, each with its own random key and IV, hold
 * values protected in memory. GetTelemetryProxySettings copies the proxy credentials out in the
 * clear under the local mutex. SetWorkingDirectory should come before OpenLibraryLog, which falls
 * back to the working directory, and before CreateGlobalMutex, whose name is built from it. The
 * Path helpers normalise and join Windows paths, and on any exception they log it and return an
 * empty string.
 */
#include "telemetry_sdk/core/process_state.h"

#include <openssl/crypto.h>

#include <cwctype>
#include <exception>

#include "platform/files/shell_path.h"
#include "platform/ipc/mutex.h"
#include "platform/processes/process_command_line.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// A slot with its own random key and IV for the life of the process.
struct KeySlot {
  KeySlot() {
    std::uint8_t secret[32];
    // The 32 random bytes give a 16-byte key and a 16-byte IV. The slot is initialised only when
    // the bytes were obtained, and the buffer is wiped either way.
    if (GenerateRandomBytes(secret, sizeof secret)) slot.Init(secret, 16, secret + 16);
    OPENSSL_cleanse(secret, sizeof secret);
  }
  MemoryKeySlot slot;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Joins a component to a base as a path: an absolute component or one that
// starts with a separator stands alone.
std::wstring Join(const std::wstring& base, const std::wstring& component) {
  // Join(C:\a, b) gives C:\a\b, Join(C:, b) gives C:b and Join(C:\a\, b) gives C:\a\b; a component
  // such as D:\x or \x comes back unchanged.
  const bool absolute = (component.size() >= 2 && component[1] == L':') || (!component.empty() && IsSeparator(component[0]));
  if (absolute || base.empty()) return component;
  const bool bareDrive = base.size() == 2 && base[1] == L':';
  if (bareDrive || IsSeparator(base.back())) return base + component;
  return base + L"\\" + component;
}

void Lock(HANDLE mutex) {
  // A null handle, as before CreateGlobalMutex has run, means no locking.
  if (mutex) WaitForSingleObject(mutex, INFINITE);
}
void Unlock(HANDLE mutex) {
  if (mutex) ReleaseMutex(mutex);
}

}  // namespace

LibraryState& State() {
  static LibraryState state;
  return state;
}

namespace {
enum class Slot { ProtectionCloudKey, DataCollectionKey, ProxyUser, ProxyPassword, Count };
MemoryKeySlot& KeySlotOf(Slot which) {
  // Indexed by Slot, with one KeySlot per secret.
  static KeySlot slots[static_cast<int>(Slot::Count)];
  return slots[static_cast<int>(which)].slot;
}
}  // namespace

MemoryKeySlot& ProtectionCloudKeySlot() { return KeySlotOf(Slot::ProtectionCloudKey); }
MemoryKeySlot& DataCollectionKeySlot() { return KeySlotOf(Slot::DataCollectionKey); }
MemoryKeySlot& ProxyUserSlot() { return KeySlotOf(Slot::ProxyUser); }
MemoryKeySlot& ProxyPasswordSlot() { return KeySlotOf(Slot::ProxyPassword); }

// The slots exist from process start, as static objects do.
namespace {
[[maybe_unused]] MemoryKeySlot& g_slotsMade = KeySlotOf(Slot::ProtectionCloudKey);
}  // namespace

TelemetryProxySettings GetTelemetryProxySettings() {
  TelemetryProxySettings settings;
  LibraryState& state = State();
  Lock(state.localMutex);
  settings.enabled = state.proxyEnabled ? 1 : 0;
  settings.type = state.proxyType;
  settings.server = state.proxyServer;
  settings.port = state.proxyPort;
  // Secrets are decrypted only for the copy; an empty slot leaves the field at its default.
  if (PlainBuffer user = ProxyUserSlot().Unprotect(); !user.Empty()) settings.user = user.Text();
  if (PlainBuffer password = ProxyPasswordSlot().Unprotect(); !password.Empty()) settings.password = password.Text();
  Unlock(state.localMutex);
  return settings;
}

DWORD SetWorkingDirectory(const wchar_t* path) {
  LibraryState& state = State();
  // Only the first non-empty directory sticks; every call returns 0, even when creating the folder
  // fails.
  if (!state.workingDirectory.empty()) return 0;
  const std::wstring normalized = Path::Normalize(path);
  if (!normalized.empty() && !Utils::PathExists(normalized)) Utils::CreateDirectoryTree(normalized, false);
  state.workingDirectory = normalized;
  return 0;
}

DWORD OpenLibraryLog(const wchar_t* directory, const wchar_t* logName) {
  LibraryState& state = State();
  // The first call decides the log path; later calls do nothing.
  if (!state.logFilePath.empty()) return 0;
  state.loggingDirectory = directory ? Path::Normalize(directory) : state.workingDirectory;
  if (!state.loggingDirectory.empty() && !Utils::PathExists(state.loggingDirectory))
    Utils::CreateDirectoryTree(state.loggingDirectory, true);
  // A name svc gives <directory>\Qov.svc.log; a null or empty name gives <directory>\Qov.log.
  const std::wstring name = logName && *logName ? Utils::FormatWide(L"\\Qov.%s.log", logName) : L"\\Qov.log";
  state.logFilePath = state.loggingDirectory + name;
  TelemetryLogWriter::Instance().Open(state.logFilePath);
  // Two blank lines and a rule of 42 dashes set this run apart from earlier runs in the same file.
  WriteLogText(L"\r\n\r\n");
  WriteLogLine(std::wstring(42, L'-'));
  if (state.libraryModule) WriteLogBanner(state.libraryModule);
  // Masked so that a swap token never reaches the log.
  WriteLogLine(MaskCommandLineSecrets(GetCommandLineW()));
  LogMessage(L"Telemetry version v%S", kTelemetryVersion);
  return 0;
}

std::wstring GlobalMutexName(const std::wstring& workingDirectory) {
  std::wstring flat;
  // C:\Work\Dir gives Global\c_work_dir, and an empty directory gives Global\C. Processes with the
  // same working directory, in any session, share one mutex.
  for (wchar_t c : workingDirectory) {
    if (c == L':') continue;
    flat += c == L'\\' ? L'_' : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  if (flat.empty()) flat = L"C";
  return L"Global\\" + flat;
}

DWORD CreateGlobalMutex() {
  LibraryState& state = State();
  const std::wstring name = GlobalMutexName(state.workingDirectory);
  DWORD result = 0;
  state.globalMutex = Utils::CreateSharedMutex(name);
  if (!state.globalMutex) {
    result = GetLastError();
    LogMessage(L"[w] CreateGlobalMutex failed to create mutex [err: %lu] [name: %s]", result, name.c_str());
  }
  // The unnamed local mutex is made even when the global one failed; only the global failure shows
  // in the result.
  state.localMutex = CreateMutexW(nullptr, FALSE, nullptr);
  return result;
}

namespace Path {

std::wstring Normalize(const wchar_t* path) {
  if (!path || !*path) return {};
  try {
    std::wstring text(path);
    for (auto& c : text)
      if (c == L'/') c = L'\\';
    // The search resumes at the same index, so three backslashes in a row collapse to one.
    for (std::size_t at = text.find(L"\\\\"); at != std::wstring::npos; at = text.find(L"\\\\", at))
      text.erase(at, 1);
    while (!text.empty() && IsSeparator(text.back())) text.pop_back();
    if (text.size() > 1 && text[1] == L':' && std::iswalpha(static_cast<wint_t>(text[0])))
      text[0] = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(text[0])));
    return text;
  } catch (const std::exception& error) {
    LogMessage(L"[e] Path::Normalize failed: %S", error.what());
    return {};
  }
}

std::wstring AppendDirectory(const std::wstring& base, const GUID& guid, bool create) {
  try {
    // With create, the base tree and then the GUID folder are made when missing; any failed step
    // returns an empty string.
    if (create && !Utils::PathExists(base) && !Utils::CreateDirectoryTree(base, false)) return {};
    const std::wstring path = Join(base, Utils::GuidToString(guid));
    if (create && !path.empty() && !PathFileExistsW(path.c_str()) &&
        SHCreateDirectoryExW(nullptr, path.c_str(), nullptr) != ERROR_SUCCESS)
      return {};
    return path;
  } catch (const std::exception& error) {
    LogMessage(L"[e] Path::AppendDirectory failed: %S", error.what());
    return {};
  }
}

std::wstring AppendFile(const std::wstring& base, int number) {
  // Numbers are padded to four digits: 7 gives 0007.
  return AppendFile(base, Utils::FormatWide(L"%04d", number));
}

std::wstring AppendFile(const std::wstring& base, const std::wstring& name) {
  try {
    return Join(base, name);
  } catch (const std::exception& error) {
    LogMessage(L"[e] Path::AppendFile failed: %S", error.what());
    return {};
  }
}

}  // namespace Path
}  // namespace Velqa::Telemetry
