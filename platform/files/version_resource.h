#pragma once
// File version resources. Our own binaries carry their version in an ELF note
// (section ".note.tarvex.version", name "Tarvex", type kVersionNoteType) that the
// build adds (tarvex_version_resource in cmake/tarvex.cmake); the note's body is
// a version block that VerQueryValueW reads. Files are read without loading them;
// FindResourceW finds the note of a loaded module in memory.

#include <cstdint>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr DWORD VFT_APP = 0x00000001;
inline constexpr DWORD VFT_DLL = 0x00000002;
inline constexpr WORD VS_VERSION_INFO = 1;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

struct HRSRC__;
using HRSRC = HRSRC__*;

// 0 with ERROR_RESOURCE_DATA_NOT_FOUND for a file that is no ELF image and
// ERROR_RESOURCE_TYPE_NOT_FOUND for one without a version.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// ERROR_INSUFFICIENT_BUFFER when `length` is below the size.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// The root block "\" (the VS_FIXEDFILEINFO), "\VarFileInfo\Translation" (one
// pair: US English 0x0409, Unicode 0x04B0) and "\StringFileInfo\040904b0\FileVersion"
// (the fixed file version as "A.B.C.D"; the length counts the terminator; the
// text stays valid for the life of the process). Other blocks give
// ERROR_RESOURCE_TYPE_NOT_FOUND.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
// Only the version resource (RT_VERSION, VS_VERSION_INFO) of a loaded module
// (null: the executable) is there, and the manifests (RT_MANIFEST, by number)
// of a module loaded as a data file.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

namespace Platform {

inline constexpr char kVersionNoteName[] = "Tarvex";
inline constexpr std::uint32_t kVersionNoteType = 0x56525356;  // "VSRV"
inline constexpr DWORD kVersionBlockMagic = 0x56585654;        // "TVXV"

// A manifest the build embeds (tarvex_manifest_resource in cmake/tarvex.cmake):
// a note of this type and name "Tarvex" whose body is this header and the bytes.
inline constexpr std::uint32_t kManifestNoteType = 0x54464E4D;  // "MNFT"
struct ResourceNoteHeader {
  DWORD id;
  DWORD size;
};

// The body of the note, and what GetFileVersionInfoW hands out.
struct VersionBlock {
  DWORD length;  // of the whole block
  DWORD magic;
  VS_FIXEDFILEINFO fixed;
};

}  // namespace Platform
