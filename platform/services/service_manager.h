/*
 * Declares, in Win32 form, the handle types, constants, structs and entry points that emulated
 * programs use to work with the service manager. It implements none of them. On the controlling
 * side, OpenServiceW and CreateServiceW need a manager handle from OpenSCManagerW, so opening the
 * manager comes first, and each handle is released with CloseServiceHandle. On the service side,
 * StartServiceCtrlDispatcherW receives a table of names and main functions.
 * RegisterServiceCtrlHandlerExW returns the SERVICE_STATUS_HANDLE that SetServiceStatus requires.
 * Both sides exchange status in the same SERVICE_STATUS layout.
 */
#pragma once
// The service control manager of the emulated machine: the database of service
// entries, starting and controlling services (the caller's side), and the
// dispatcher a service process hands its service main and control handler to.
// A started service runs under a supervisor process that records its status.

#include "platform/core/handles.h"

// Left incomplete, so SC_HANDLE is an opaque pointer whose contents only the implementation can
// see.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
// A separate incomplete type stops SERVICE_STATUS_HANDLE from converting to or from SC_HANDLE, so
// passing a manager or service handle to SetServiceStatus fails to compile.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = PVOID;

// The database name meant for OpenSCManagerW's databaseName argument.
inline constexpr wchar_t SERVICES_ACTIVE_DATABASEW[] = L"ServicesActive";

// Access to the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
// Each right is one bit. The six rights above OR to 0x3F, and 0xF0000 adds high bits outside this
// list, giving 0xF003F.
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access to a service.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
// In the same way, the nine service rights 0x001 through 0x100 OR to 0x1FF, and the same 0xF0000
// high bits are added on top.
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
// Service types are bits, so SERVICE_INTERACTIVE_PROCESS can be ORed onto a process type, for
// example 0x10 | 0x100 = 0x110.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;
// Start types and error-control levels are plain sequential values, not bits, so compare them with
// == rather than masking.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// All bits are set, a value that no start type, error level or listed type uses. By the Win32
// convention, ChangeServiceConfigW leaves any field passed this value unchanged.
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x06;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 0x07;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 0x08;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 0x09;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 0x0A;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0B;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 0x0C;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0E;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0F;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x010;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x020;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x080;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Configuration items.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
inline constexpr DWORD SERVICE_CONFIG_LAUNCH_PROTECTED = 12;
// Levels 0 to 3 are alternative values for dwLaunchProtected, not bits that can be combined.
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_NONE = 0;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_WINDOWS = 1;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT = 2;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT = 3;

// A bit for the dwServiceFlags field of SERVICE_STATUS_PROCESS.
inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// Starts with the same seven fields, in the same order, as SERVICE_STATUS, then appends the
// process id and the flags.
struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

// This is the only level declared, and with it QueryServiceStatusEx's byte buffer is read as a
// SERVICE_STATUS_PROCESS.
enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// QueryServiceConfigW takes bufSize separately from this struct, so the caller's buffer may be
// larger than sizeof(QUERY_SERVICE_CONFIGW).
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};
using LPSERVICE_DESCRIPTIONW = SERVICE_DESCRIPTIONW*;

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
};
using LPSC_ACTION = SC_ACTION*;

// cActions is the number of SC_ACTION entries that lpsaActions points to.
struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;
  LPWSTR lpRebootMsg;
  LPWSTR lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};
using LPSERVICE_FAILURE_ACTIONSW = SERVICE_FAILURE_ACTIONSW*;

struct SERVICE_LAUNCH_PROTECTED_INFO {
  DWORD dwLaunchProtected;
};
using PSERVICE_LAUNCH_PROTECTED_INFO = SERVICE_LAUNCH_PROTECTED_INFO*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// StartServiceCtrlDispatcherW receives no count with this table, so the table itself must mark its
// end. By the Win32 convention, the last entry has both members null.
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

// The caller's side.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded);
BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION securityInformation,
                              PSECURITY_DESCRIPTOR securityDescriptor);
// The entry's DACL (DACL_SECURITY_INFORMATION only) as a descriptor that lies
// wholly inside the buffer; needs READ_CONTROL.
BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION securityInformation,
                                PSECURITY_DESCRIPTOR securityDescriptor, DWORD bufSize, LPDWORD bytesNeeded);
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded);

// The service process's side.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// The context passed here is what the handler receives as the last parameter of
// LPHANDLER_FUNCTION_EX.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// Needs the handle that RegisterServiceCtrlHandlerExW returns, so a service must register its
// handler before it can report any state.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);
