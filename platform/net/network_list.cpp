/*
 * Emulates the slice of COM the service needs: a thread-local apartment with a nesting count, and
 * one creatable class whose internet answer is read afresh on every call. CoCreateInstance refuses
 * to work until CoInitializeEx has run on the calling thread. It builds the manager with one
 * reference, lets QueryInterface add the caller's reference and then drops its own. A failed query
 * therefore deletes the object, and a successful one leaves the caller as the sole owner.
 */
#include "platform/net/network_list.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <json/value.h>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace {

struct Apartment {
  DWORD model = 0;
  unsigned count = 0;  // 0: COM is not initialised on the thread
};
// thread_local gives every thread its own apartment, so initialising COM on one thread does
// nothing for another.
thread_local Apartment t_apartment;

// A default route in the host's IPv4 or IPv6 routing table.
bool HostHasDefaultRoute() {
  std::ifstream ipv4("/proc/net/route");
  std::string line;
  std::getline(ipv4, line);  // the header
  while (std::getline(ipv4, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    // The second field is the destination in hex; a missing file makes the loop read nothing.
    if (fields >> name >> destination && destination == "00000000") return true;
  }
  std::ifstream ipv6("/proc/net/ipv6_route");
  // This file has no header line; fields are the destination, its prefix length, and so on, with
  // the device name last.
  while (std::getline(ipv6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, device;
    if (!(fields >> destination >> prefix)) continue;
    for (std::string field; fields >> field;) device = field;
    // A host without IPv6 routes holds an unreachable default on the loopback device.
    if (destination == std::string(32, '0') && prefix == "00" && device != "lo") return true;
  }
  return false;
}

bool IsMachineOnInternet() {
  Json::Value root;
  const auto read = Platform::ReadMachineJson(Platform::MachineFolder("os") / "network.json", root);
  // Only a boolean "Internet" decides; a string, a missing key or an unreadable file falls back to
  // the host's routes.
  if (read == Platform::MachineFileRead::Read && root["Internet"].isBool()) return root["Internet"].asBool();
  return HostHasDefaultRoute();
}

class NetworkListManager final : public INetworkListManager {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_INetworkListManager)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<INetworkListManager*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override {
    const ULONG left = --m_references;
    // The destructor is private, so a reference count reaching zero here is the only way the
    // object is deleted.
    if (left == 0) delete this;
    return left;
  }
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) override {
    if (!connected) return E_POINTER;
    *connected = IsMachineOnInternet() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_IsConnected(VARIANT_BOOL* connected) override { return get_IsConnectedToInternet(connected); }

 private:
  ~NetworkListManager() = default;
  std::atomic<ULONG> m_references{1};
};

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  // Bits outside 0xE are refused, as is a non-null reserved pointer.
  if (reserved || (coInit & ~DWORD{0xE}) != 0) return E_INVALIDARG;
  // The model is therefore 0 or COINIT_APARTMENTTHREADED; for example, 0x2 followed by 0x0 on one
  // thread gives RPC_E_CHANGED_MODE.
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_apartment.count) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment = {model, 1};
  return S_OK;
}

void CoUninitialize() {
  // Extra calls at count zero are ignored; the stored model is not consulted again until a fresh
  // initialisation overwrites it.
  if (t_apartment.count) --t_apartment.count;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD /*clsContext*/, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!t_apartment.count) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsid == CLSID_NetworkListManager)) return REGDB_E_CLASSNOTREG;
  auto* manager = new NetworkListManager();
  const HRESULT result = manager->QueryInterface(iid, object);
  manager->Release();
  return result;
}
