#pragma once
// The parts of COM the service uses on this system: the apartment of a thread
// and one class, the Network List Manager, whose answer to "is this machine on
// the internet" comes from the machine file "os/network.json" ({"Internet":
// true or false}); without that file, from whether the host has a default route.

#include "platform/core/win_errors.h"
#include "platform/core/win_types.h"

using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPUNKNOWN = struct IUnknown*;
using VARIANT_BOOL = short;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
inline constexpr CLSID CLSID_NetworkListManager = {
    0xDCB00C01, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {DCB00000-570F-4A9B-8D69-199FDBA5723B}
inline constexpr IID IID_INetworkListManager = {
    0xDCB00000, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct INetworkListManager : IUnknown {
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;

 protected:
  ~INetworkListManager() = default;
};

// S_OK for the first call of a thread, S_FALSE for a further one of the same
// model (each needs its CoUninitialize), RPC_E_CHANGED_MODE for another model.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// Only CLSID_NetworkListManager; CO_E_NOTINITIALIZED on a thread without COM.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object);
