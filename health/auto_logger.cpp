/*
 * Keeps AutoLogger session descriptions in the registry under the WMI Autologger key. Register
 * writes a session key with its values and one subkey per trace provider; IsRegistered and
 * GetConfigVersion read values back; Unregister deletes the session key with everything below it.
 * The free helpers open, create, read and write keys and values, and report failure only by
 * throwing std::system_error carrying the Win32 status. The AutoLogger methods catch every
 * std::exception, log it, and return false, 0 or nothing. Key handles are held in Key, which
 * closes them when it leaves scope, so intermediate keys are closed on every path, thrown or not.
 */
#include "health/auto_logger.h"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "common/guid_formatter.h"
#include "common/logging.h"
#include "common/registry_value.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr char kAutologgerKey[] = "SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger";
// Every key opened or created through the helpers gets this access, so the same handle can read
// values, write values and add provider subkeys.
constexpr REGSAM kAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Wraps the failed call's LSTATUS in the Win32 category, so callers can compare e.code().value()
// with ERROR_* constants, as Unregister does.
[[noreturn]] void Throw(LSTATUS status, const char* text) {
  throw std::system_error(static_cast<int>(status), Platform::Win32Category(), text);
}

// Deleter for Key; a null handle is skipped, so an empty Key is harmless.
struct KeyCloser {
  void operator()(HKEY key) const {
    if (key) RegCloseKey(key);
  }
};
using Key = std::unique_ptr<HKEY__, KeyCloser>;

// "C:\..." or "\\server\...": a relative path would land wherever the boot puts it.
bool IsAbsolute(const std::wstring& path) {
  // Drive form: "C:\logs\a.etl" is accepted, while "C:a.etl" (drive-relative) fails because
  // path[2] is not a separator.
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  // UNC form: both leading characters must be separators, so "\\srv\share\a.etl" passes and a
  // single-rooted "\logs\a.etl" is refused.
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

// The HKLM and Autologger handles close when this returns; only the session key's handle leaves. A
// missing session throws from OpenRegistryKey with ERROR_FILE_NOT_FOUND.
Key OpenSessionKey(const std::string& sessionName) {
  Key machine(OpenLocalMachineKey());
  Key autologger(OpenRegistryKey(machine.get(), kAutologgerKey));
  return Key(OpenRegistryKey(autologger.get(), sessionName));
}

// Stores the full 8 bytes of the value as REG_QWORD; used for provider keyword masks, which do not
// fit a DWORD.
void WriteRegistryQword(HKEY key, const std::string& name, ULONGLONG value) {
  const LSTATUS status = RegSetValueExW(key, Utf8ToWide(name).c_str(), 0, REG_QWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to write registry value");
}

}  // namespace

std::string FormatGuid(const GUID& guid) { return fmt::format("{}", guid); }

HKEY OpenRegistryKey(HKEY parent, const std::string& subKey) {
  HKEY key = nullptr;
  // A failure here, including a missing subkey, throws rather than returning null, so callers
  // never receive an empty handle.
  const LSTATUS status = RegOpenKeyExW(parent, Utf8ToWide(subKey).c_str(), 0, kAccess, &key);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to open registry key");
  return key;
}

HKEY CreateRegistryKey(HKEY parent, const std::string& subKey) {
  HKEY key = nullptr;
  // Opens the key when it already exists, so a repeated Register over an existing session reuses
  // the key and overwrites its values.
  const LSTATUS status = RegCreateKeyExW(parent, Utf8ToWide(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         kAccess, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to create registry key");
  // The handle from the create call is closed and the key opened again through OpenRegistryKey;
  // the caller always gets a handle from that one path, with kAccess.
  RegCloseKey(key);
  return OpenRegistryKey(parent, subKey);
}

HKEY OpenLocalMachineKey() {
  HKEY key = nullptr;
  // The root handle gets only read and create-subkey rights; values are never written directly
  // under HKLM.
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ | KEY_CREATE_SUB_KEY, &key);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to open registry key");
  return key;
}

DWORD ReadRegistryDword(HKEY key, const std::string& name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // RRF_RT_REG_DWORD restricts the read to REG_DWORD, so a value of any other type fails and
  // throws like a missing one.
  const LSTATUS status = RegGetValueW(key, nullptr, Utf8ToWide(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to read registry value");
  return value;
}

void WriteRegistryDword(HKEY key, const std::string& name, DWORD value) {
  const LSTATUS status = RegSetValueExW(key, Utf8ToWide(name).c_str(), 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to write registry value");
}

bool AutoLogger::Register(const AutoLoggerConfig& config) {
  Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Registering AutoLogger session '{}'",
               config.sessionName);
  // Checked before any registry access, so a relative path leaves no trace in the registry.
  if (!IsAbsolute(config.logFilePath)) {
    Logging::LogWarning(g_log, "ETL: Rejecting non-absolute log file path for AutoLogger session '{}'",
                        config.sessionName);
    return false;
  }
  try {
    Key machine(OpenLocalMachineKey());
    // Windows always has the key; a machine without it gets it.
    Key autologger(CreateRegistryKey(machine.get(), kAutologgerKey));
    // The session key's name is the session name as given; Unregister and the readers locate it by
    // the same string.
    Key session(CreateRegistryKey(autologger.get(), config.sessionName));
    WriteRegistryValue(session.get(), "Guid", FormatGuid(config.sessionGuid));
    WriteRegistryValue(session.get(), "FileName", WideToUtf8(config.logFilePath));
    WriteRegistryDword(session.get(), "LogFileMode", config.logFileMode);
    WriteRegistryDword(session.get(), "MaximumFileSize", config.maximumFileSize);
    WriteRegistryDword(session.get(), "BufferSize", config.bufferSize);
    WriteRegistryDword(session.get(), "MinimumBuffers", config.minimumBuffers);
    WriteRegistryDword(session.get(), "MaximumBuffers", config.maximumBuffers);
    WriteRegistryDword(session.get(), "FlushTimer", config.flushTimer);
    WriteRegistryDword(session.get(), "ConfigVersion", config.configVersion);
    // Each provider gets a subkey named by its formatted GUID, marked enabled, with its level as a
    // DWORD and its keyword mask as a QWORD.
    for (const auto& provider : config.providers) {
      const std::string guid = FormatGuid(provider.guid);
      Logging::LogDebug(g_log, "ETL: Registering provider {}", guid);
      Key key(CreateRegistryKey(session.get(), guid));
      WriteRegistryDword(key.get(), "Enabled", 1);
      WriteRegistryDword(key.get(), "EnableLevel", provider.level);
      WriteRegistryQword(key.get(), "MatchAnyKeyword", provider.keywords);
    }
    // Written last: if any earlier write throws, the values already written stay but "Start" is
    // absent, so IsRegistered reports false for the partial session.
    WriteRegistryDword(session.get(), "Start", 1);
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Successfully registered AutoLogger session '{}'",
                 config.sessionName);
    return true;
  } catch (const std::system_error& e) {
    Logging::LogWarning(g_log, "ETL: Failed to register AutoLogger '{}': {} (code={})", config.sessionName, e.what(),
                        e.code().value());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to register AutoLogger '{}': {}", config.sessionName, e.what());
  }
  return false;
}

bool AutoLogger::IsRegistered(const std::string& sessionName) {
  try {
    // Only the presence of a readable DWORD matters; its value is discarded, so Start = 0 still
    // counts as registered.
    ReadRegistryDword(OpenSessionKey(sessionName).get(), "Start");
    return true;
  } catch (const std::system_error& e) {
    Logging::LogDebug(g_log, "ETL: IsRegistered check failed for '{}': {} (code={})", sessionName, e.what(),
                      e.code().value());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Unexpected error checking registration for '{}': {}", sessionName, e.what());
  }
  return false;
}

std::uint32_t AutoLogger::GetConfigVersion(const std::string& sessionName) {
  try {
    // A stored 0 and a failed read both return 0, so callers cannot tell them apart.
    return ReadRegistryDword(OpenSessionKey(sessionName).get(), "ConfigVersion");
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Error reading config version for '{}': {}", sessionName, e.what());
    return 0;
  }
}

void AutoLogger::Unregister(const std::string& sessionName) {
  Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Unregistering AutoLogger session '{}'", sessionName);
  try {
    Key machine(OpenLocalMachineKey());
    Key autologger(OpenRegistryKey(machine.get(), kAutologgerKey));
    // Removes the session key together with all its values and provider subkeys.
    const LSTATUS status = RegDeleteTreeW(autologger.get(), Utf8ToWide(sessionName).c_str());
    if (status != ERROR_SUCCESS) Throw(status, "Failed to delete registry key tree");
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL: Successfully unregistered AutoLogger session '{}'",
                 sessionName);
  } catch (const std::system_error& e) {
    // A missing session, or a missing Autologger key, surfaces as ERROR_FILE_NOT_FOUND and is
    // logged only at debug level, since there is nothing to remove.
    if (e.code().value() == static_cast<int>(ERROR_FILE_NOT_FOUND))
      Logging::LogDebug(g_log, "ETL: AutoLogger '{}' was not registered", sessionName);
    else
      Logging::LogWarning(g_log, "ETL: Failed to unregister AutoLogger '{}': {} (code={})", sessionName, e.what(),
                          e.code().value());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL: Failed to unregister AutoLogger '{}': {}", sessionName, e.what());
  }
}

}  // namespace Velqa::Tarvex
