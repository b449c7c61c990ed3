#pragma once
// Modules: a library is a shared object loaded with dlopen from its mapped host
// path, and an HMODULE is the dlopen handle. Only the module's own exports are
// found, as on Windows; ordinals are not supported.

#include "platform/core/win_types.h"

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

// A bare file name (".dll" added when it has no extension) is looked for in the
// executable's folder, then in C:\Windows\System32; LOAD_LIBRARY_SEARCH_SYSTEM32
// alone looks only there, LOAD_LIBRARY_SEARCH_APPLICATION_DIR alone only in the
// first. Errors: 126 no such file, 127 a procedure the library imports is missing,
// 193 not a library. LOAD_LIBRARY_AS_DATAFILE maps a file given by its path as
// data without running it (193 for a file that is no ELF image); only its
// resources can be read. Other data and resource loads are not supported (50).
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR fileName);
// Null with ERROR_PROC_NOT_FOUND when the module does not export the name.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// Null is the executable; else a loaded module by file name (ignoring case) or
// by path. Does not add a reference. ERROR_MOD_NOT_FOUND when none is loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
HMODULE GetModuleHandleA(LPCSTR moduleName);

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
// Only the form that finds the module holding an address (FLAG_FROM_ADDRESS; the
// other flags are accepted, no reference is ever added). ERROR_MOD_NOT_FOUND for
// an address outside every module, ERROR_INVALID_PARAMETER without the flag.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// Null is the executable. A short buffer gets the path cut to size - 1 and a
// terminator; the result is then `size`, with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
