/*
 * Keeps the installation's distinct id and tracking project in a registry key under
 * HKEY_CLASSES_ROOT, reopened on each use through small RAII key handles.
 * MigrateMixpanelRegistryValues copies the id and the project from the legacy key while the
 * current key has no id. SelectTrackingProject decides the project once per process from the
 * stored value, the request and a name-resolution test, and caches it in two atomics.
 * CreateMixpanelEventDispatcher ties these together: it migrates, selects the project, reads or
 * creates the id and builds the dispatcher.
 */
#include "telemetry/mixpanel_tracking_project.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "common/json_storage.h"
#include "common/registry_value.h"
#include "common/string_utils.h"
#include "platform/core/random.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry.h"

namespace Velqa::MixpanelUserTracker {
namespace {

constexpr REGSAM kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::atomic<bool> g_decided{false};
std::atomic<std::int32_t> g_project{kProjectUndecided};

class Key {
 public:
  explicit Key(HKEY key) : m_key(key) {}
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return m_key; }

 private:
  HKEY m_key;
};

// Wraps the Win32 status in a std::system_error, so callers that catch std::exception also see
// registry failures.
[[noreturn]] void Throw(LSTATUS status, const char* text) {
  throw std::system_error(static_cast<int>(status), Platform::Win32Category(), text);
}

std::unique_ptr<Key> OpenRoot() {
  HKEY root = nullptr;
  // A null subkey name opens a new handle to HKEY_CLASSES_ROOT itself, which the Key wrapper then
  // closes.
  const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ | KEY_CREATE_SUB_KEY, &root);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to open registry key");
  return std::make_unique<Key>(root);
}

std::unique_ptr<Key> OpenKey(const std::wstring& name) {
  const auto root = OpenRoot();
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root->get(), name.c_str(), 0, kAccess, &key);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to open registry key");
  return std::make_unique<Key>(key);
}

// Creates the key if needed, closes that handle at once and reopens the key through OpenKey, so
// both functions return handles opened the same way with kAccess.
std::unique_ptr<Key> OpenOrCreateKey(const std::wstring& name) {
  {
    const auto root = OpenRoot();
    HKEY key = nullptr;
    const LSTATUS status = RegCreateKeyExW(root->get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess,
                                           nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) Throw(status, "Failed to create registry key");
    RegCloseKey(key);
  }
  return OpenKey(name);
}

}  // namespace

std::string FactoryTrackingProjectHelper::ReadRegistryValue(const std::wstring& keyName, const std::string& valueName) {
  try {
    // Any failure, a missing key included, yields an empty string, which SelectTrackingProject
    // treats as no stored choice.
    return Velqa::ReadRegistryValue(OpenKey(keyName)->get(), valueName);
  } catch (const std::exception&) {
    return {};
  }
}

std::wstring FactoryTrackingProjectHelper::GetIntranetHost() {
  return Utf8ToWide(GetConfigStorage().Get("Mixpanel.IntranetHost", ""));
}

bool FactoryTrackingProjectHelper::IsHuxIntranet(const std::wstring& host) {
  WSADATA data;
  // 0x0202 asks for Winsock 2.2; each successful start is paired with the WSACleanup below.
  if (WSAStartup(0x0202, &data) != 0) return false;
  addrinfo hints{};
  addrinfo* result = nullptr;
  // Zeroed hints allow any address family; true means only that the name resolved, not that the
  // host answers.
  const bool resolved = ::getaddrinfo(WideToUtf8(host).c_str(), "https", &hints, &result) == 0;
  if (result) ::freeaddrinfo(result);
  WSACleanup();
  return resolved;
}

FactoryTrackingProjectHelper& GetFactoryTrackingProjectHelper() {
  static FactoryTrackingProjectHelper helper;
  return helper;
}

void MigrateMixpanelRegistryValues() {
  try {
    const auto current = OpenOrCreateKey(kCurrentKey);
    // An id already in the current key means migration is done; a failure here falls through to
    // the copy attempt.
    if (!Velqa::ReadRegistryValue(current->get(), "telemetry").empty()) return;
  } catch (const std::exception&) {
  }
  try {
    // A missing legacy key throws and ends the copy. The legacy values stay in place, so each call
    // repeats the copy while the current id is empty.
    const auto legacy = OpenKey(kLegacyKey);
    const auto current = OpenOrCreateKey(kCurrentKey);
    const std::string id = Velqa::ReadRegistryValue(legacy->get(), "telemetry");
    // Only non-empty values are copied, and each one overwrites what the current key holds.
    if (!id.empty()) WriteRegistryValue(current->get(), "telemetry", id);
    const std::string project = Velqa::ReadRegistryValue(legacy->get(), "trackingProject");
    if (!project.empty()) WriteRegistryValue(current->get(), "trackingProject", project);
  } catch (const std::exception&) {
  }
}

std::int32_t SelectTrackingProject(std::int32_t requested, FactoryTrackingProjectHelper& helper) {
  // For example, with nothing stored, the project requested as undecided and no intranet host, the
  // result is production; a stored DEV beats a requested production project.
  if (g_decided) return g_project;
  const auto decide = [](std::int32_t project) {
    // g_project is stored before g_decided, so a thread that sees the flag also sees the project.
    g_project = project;
    g_decided = true;
    return project;
  };
  const std::string stored = helper.ReadRegistryValue(kCurrentKey, "trackingProject");
  if (stored == "DEV") return decide(kProjectDev);
  if (stored == "PROD") return decide(kProjectProd);
  if (requested != kProjectUndecided) return decide(requested);
  const std::wstring host = helper.GetIntranetHost();
  if (host.empty()) return decide(kProjectProd);
  return decide(helper.IsHuxIntranet(host) ? kProjectDev : kProjectProd);
}

void ResetTrackingProjectDecision() {
  g_decided = false;
  g_project = kProjectUndecided;
}

std::string CreateMixpanelId() {
  GUID a{};
  GUID b{};
  // CoCreateGuid returns an HRESULT, where 0 means success.
  if (CoCreateGuid(&a) != 0 || CoCreateGuid(&b) != 0) return {};
  // 8 + 4 + 4 digits from a, 16 from the eight bytes of a.Data4 and 8 from b.Data1 make 40; the
  // rest of b is unused.
  std::string id = fmt::format("{:08x}{:04x}{:04x}", a.Data1, a.Data2, a.Data3);
  for (const auto byte : a.Data4) id += fmt::format("{:02x}", byte);
  return id + fmt::format("{:08x}", b.Data1);
}

std::string ReadOrCreateMixpanelId() {
  try {
    const auto current = OpenOrCreateKey(kCurrentKey);
    std::string id = Velqa::ReadRegistryValue(current->get(), "telemetry");
    // A stored but empty id is replaced like a missing one.
    if (!id.empty()) return id;
  } catch (const std::exception&) {
  }
  try {
    const std::string id = CreateMixpanelId();
    if (id.empty()) return {};
    // OpenKey does not create the key, so if it could not be made above, this throws and the
    // result is empty.
    WriteRegistryValue(OpenKey(kCurrentKey)->get(), "telemetry", id);
    return id;
  } catch (const std::exception&) {
    return {};
  }
}

std::string GetMixpanelId() {
  MigrateMixpanelRegistryValues();
  return ReadOrCreateMixpanelId();
}

std::shared_ptr<MixpanelEventDispatcher> CreateMixpanelEventDispatcher(std::int32_t requestedProject) {
  // Migrating first lets a project stored under the legacy key be read by SelectTrackingProject.
  MigrateMixpanelRegistryValues();
  const std::int32_t project = SelectTrackingProject(requestedProject, GetFactoryTrackingProjectHelper());
  MigrateMixpanelRegistryValues();
  std::string id = ReadOrCreateMixpanelId();
  if (id.empty()) throw std::invalid_argument("A valid, non-empty distinct ID must be provided");
  return std::make_shared<MixpanelEventDispatcher>(project, std::move(id));
}

}  // namespace Velqa::MixpanelUserTracker
