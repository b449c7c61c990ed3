/*
 * Reads a version block from an ELF note, either from a file on disk or from the memory of a
 * loaded module, and serves the Windows version and resource calls from it. FindInNotes walks a
 * run of notes for both callers; the file reader first gathers note sections (or note segments)
 * from the headers and reads each into a buffer. Modules mapped as data files carry manifests
 * instead, which FindManifest finds in their section notes. A resource handle points into mapped
 * memory: at the version block for a loaded module, or at a manifest note's ResourceNoteHeader for
 * a data module.
 */
#include "platform/files/version_resource.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/data_module.h"

namespace Platform {
namespace {

// Rounds up to a multiple of four, the padding of note names and bodies: 7 becomes 8, and 8 stays
// 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

bool ValidBlock(const void* data, size_t size) {
  if (size < sizeof(VersionBlock)) return false;
  VersionBlock block;
  // Copied out because the bytes may sit at any alignment inside a note. The length must equal the
  // struct size exactly, so a valid block is always sizeof(VersionBlock) bytes.
  std::memcpy(&block, data, sizeof(block));
  return block.magic == kVersionBlockMagic && block.length == sizeof(VersionBlock) &&
         block.fixed.dwSignature == VS_FFI_SIGNATURE;
}

// The version block among the notes of [data, data + size), or null.
const BYTE* FindInNotes(const BYTE* data, size_t size) {
  size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr header;
    std::memcpy(&header, data + at, sizeof(header));
    const size_t name = at + sizeof(header);
    // Each note is a 12-byte header, the name padded to four, then the body padded to four; a name
    // size of 7 puts the body 12 + 8 = 20 bytes into the note.
    const size_t desc = name + Align4(header.n_namesz);
    const size_t next = desc + Align4(header.n_descsz);
    // The two wrap checks catch sizes so large that the sums overflow; any malformed note ends the
    // whole search.
    if (desc < name || next < desc || next > size) return nullptr;
    // The name size counts the terminator, as sizeof of the name constant does, so the name
    // matches only with its null.
    if (header.n_type == kVersionNoteType && header.n_namesz == sizeof(kVersionNoteName) &&
        std::memcmp(data + name, kVersionNoteName, sizeof(kVersionNoteName)) == 0 &&
        ValidBlock(data + desc, header.n_descsz))
      return data + desc;
    at = next;
  }
  return nullptr;
}

bool ReadAt(int fd, off_t offset, void* out, size_t size) {
  // A short read counts as a failure, just as an error does.
  return ::pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

// Looks for the version note in an ELF file's note sections (or, without
// section headers, its note segments). Fails with the Windows error.
bool ReadVersionBlock(LPCWSTR fileName, VersionBlock& block) {
  std::filesystem::path host;
  if (!fileName || !ToHostPath(fileName, host)) return false;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno);
  struct stat st {};
  Elf64_Ehdr elf{};
  // Only a regular 64-bit ELF file is searched; anything else gathers no regions and reports
  // ERROR_RESOURCE_DATA_NOT_FOUND.
  const bool isElf = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAt(fd, 0, &elf, sizeof(elf)) &&
                     std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 && elf.e_ident[EI_CLASS] == ELFCLASS64;
  std::vector<std::pair<off_t, size_t>> regions;  // note areas in the file
  // Section headers are preferred; program headers are used only when there are no sections or the
  // section entry size does not match.
  if (isElf && elf.e_shnum && elf.e_shentsize == sizeof(Elf64_Shdr)) {
    for (unsigned i = 0; i < elf.e_shnum; ++i) {
      Elf64_Shdr section{};
      // A header that cannot be read ends the scan; regions found so far are still searched.
      if (!ReadAt(fd, static_cast<off_t>(elf.e_shoff + i * sizeof(section)), &section, sizeof(section))) break;
      if (section.sh_type == SHT_NOTE) regions.emplace_back(section.sh_offset, section.sh_size);
    }
  } else if (isElf && elf.e_phentsize == sizeof(Elf64_Phdr)) {
    for (unsigned i = 0; i < elf.e_phnum; ++i) {
      Elf64_Phdr segment{};
      if (!ReadAt(fd, static_cast<off_t>(elf.e_phoff + i * sizeof(segment)), &segment, sizeof(segment))) break;
      if (segment.p_type == PT_NOTE) regions.emplace_back(segment.p_offset, segment.p_filesz);
    }
  }
  bool found = false;
  for (const auto& [offset, size] : regions) {
    // Offsets come from the file: compared so that no sum can overflow.
    if (size > (1u << 20) || offset < 0 || offset > st.st_size || static_cast<off_t>(size) > st.st_size - offset)
      continue;
    // Regions over 1 MiB or outside the file are skipped rather than failing the call.
    std::vector<BYTE> notes(size);
    if (!ReadAt(fd, offset, notes.data(), size)) continue;
    // The first valid block in any region wins.
    if (const BYTE* at = FindInNotes(notes.data(), size)) {
      std::memcpy(&block, at, sizeof(block));
      found = true;
      break;
    }
  }
  ::close(fd);
  if (found) return true;
  return Fail(isElf ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_DATA_NOT_FOUND);
}

// The version block in the memory of a loaded module, or null.
const VersionBlock* LoadedBlock(HMODULE module) {
  // Opened once per process; it stands for the main program when no module is given.
  static void* const executable = ::dlopen(nullptr, RTLD_LAZY);
  // A non-null module is used directly as the dlopen handle.
  void* handle = module ? static_cast<void*>(module) : executable;
  link_map* map = nullptr;
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  struct Search {
    const link_map* map;
    const BYTE* found;
  } search{map, nullptr};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        // The same object is identified by matching load address and name against its link map;
        // returning 1 stops the iteration once that object is seen, whether or not a block was
        // found.
        if (info->dlpi_addr != s->map->l_addr || name != std::string_view(s->map->l_name ? s->map->l_name : ""))
          return 0;
        for (unsigned i = 0; i < info->dlpi_phnum && !s->found; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          // Notes are searched in place at the load address plus the segment address, so the
          // result points into the module's mapped memory and is valid only while the module stays
          // loaded.
          if (segment.p_type == PT_NOTE)
            s->found = FindInNotes(reinterpret_cast<const BYTE*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        }
        return 1;
      },
      &search);
  return reinterpret_cast<const VersionBlock*>(search.found);
}

// Compares the pointer's value with the number, the form MAKEINTRESOURCEW produces; a real string
// pointer does not match a small id.
bool IsResourceId(LPCWSTR value, WORD id) { return reinterpret_cast<ULONG_PTR>(value) == id; }

// A manifest of a module mapped as data, from the notes of its sections.
HRSRC FindManifest(HMODULE module, LPCWSTR name) {
  const BYTE* data = nullptr;
  size_t size = 0;
  DataModuleBytes(module, data, size);
  Elf64_Ehdr elf{};
  // Copies at most size bytes, so a short module leaves the rest zero; the check below then
  // requires a full header.
  std::memcpy(&elf, data, std::min(size, sizeof elf));
  const bool sections = size >= sizeof elf && elf.e_ident[EI_CLASS] == ELFCLASS64 &&
                        elf.e_shentsize == sizeof(Elf64_Shdr) && elf.e_shoff <= size &&
                        elf.e_shnum <= (size - elf.e_shoff) / sizeof(Elf64_Shdr);
  bool anyManifest = false;
  for (unsigned i = 0; sections && i < elf.e_shnum; ++i) {
    Elf64_Shdr section{};
    std::memcpy(&section, data + elf.e_shoff + i * sizeof(section), sizeof(section));
    // Sections whose note area lies outside the data are skipped.
    if (section.sh_type != SHT_NOTE || section.sh_offset > size || section.sh_size > size - section.sh_offset) continue;
    const BYTE* notes = data + section.sh_offset;
    for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= section.sh_size;) {
      Elf64_Nhdr header;
      std::memcpy(&header, notes + at, sizeof(header));
      const size_t desc = at + sizeof(header) + Align4(header.n_namesz);
      const size_t next = desc + Align4(header.n_descsz);
      // Bounding both sizes by the section first keeps the sums from wrapping; a bad note ends
      // only that section's walk.
      if (header.n_namesz > section.sh_size || header.n_descsz > section.sh_size || next > section.sh_size) break;
      ResourceNoteHeader resource{};
      // Manifest notes use the same note name as the version note; the body is the header followed
      // by the manifest bytes.
      if (header.n_type == kManifestNoteType && header.n_namesz == sizeof(kVersionNoteName) &&
          std::memcmp(notes + at + sizeof(header), kVersionNoteName, sizeof(kVersionNoteName)) == 0 &&
          header.n_descsz >= sizeof(resource)) {
        std::memcpy(&resource, notes + desc, sizeof(resource));
        anyManifest = true;
        // The stated size must fit in the body after the header, and the name matches only as a
        // numeric id; the result points at the ResourceNoteHeader.
        if (resource.size <= header.n_descsz - sizeof(resource) && IsResourceId(name, static_cast<WORD>(resource.id)))
          return reinterpret_cast<HRSRC>(const_cast<BYTE*>(notes + desc));
      }
      at = next;
    }
  }
  // A manifest seen without a matching id is a missing name; no manifest at all is a missing type.
  return Fail(anyManifest ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr;
}

}  // namespace
}  // namespace Platform

using namespace Platform;

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle) *handle = 0;
  VersionBlock block;
  // The size is the block length, which ValidBlock pins to sizeof(VersionBlock).
  return ReadVersionBlock(fileName, block) ? block.length : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD /*handle*/, DWORD length, LPVOID data) {
  VersionBlock block;
  // The file is read again here; nothing is kept from the size call.
  if (!ReadVersionBlock(fileName, block)) return FALSE;
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  if (length < block.length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // Copies sizeof(block), which equals block.length, so the length check above makes it fit.
  std::memcpy(data, &block, sizeof(block));
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  // Only the fixed size is validated, so the caller's block must be at least sizeof(VersionBlock)
  // bytes.
  if (!block || !subBlock || !buffer || !ValidBlock(block, sizeof(VersionBlock))) return Fail(ERROR_INVALID_PARAMETER);
  auto* versionBlock = static_cast<const VersionBlock*>(block);
  const std::wstring_view name(subBlock);
  // The root name must match exactly; the other names match in any case.
  if (name == L"\\") {
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&versionBlock->fixed);
    if (length) *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (EqualsNoCase(name, L"\\VarFileInfo\\Translation")) {
    // Static, so the pointer handed out stays valid.
    static const WORD kTranslation[2] = {0x0409, 0x04B0};
    *buffer = const_cast<WORD*>(kTranslation);
    if (length) *length = sizeof(kTranslation);
    return TRUE;
  }
  if (EqualsNoCase(name, L"\\StringFileInfo\\040904b0\\FileVersion")) {
    const VS_FIXEDFILEINFO& fixed = versionBlock->fixed;
    const std::wstring text = std::to_wstring(fixed.dwFileVersionMS >> 16) + L"." +
                              std::to_wstring(fixed.dwFileVersionMS & 0xFFFF) + L"." +
                              std::to_wstring(fixed.dwFileVersionLS >> 16) + L"." +
                              std::to_wstring(fixed.dwFileVersionLS & 0xFFFF);
    // The block holds no strings: each distinct text is kept once for the process,
    // so the pointer outlives the caller's block as Windows' would not need to.
    static std::mutex lock;
    static std::set<std::wstring> texts;
    std::lock_guard guard(lock);
    // Set nodes never move, so a kept string's pointer stays valid while more texts are added; a
    // repeated text reuses the stored copy.
    const std::wstring& kept = *texts.insert(text).first;
    *buffer = const_cast<wchar_t*>(kept.c_str());
    if (length) *length = static_cast<UINT>(kept.size() + 1);
    return TRUE;
  }
  return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  // Data modules offer only manifests, type 24; other modules offer only the version resource,
  // type 16 with the name VS_VERSION_INFO.
  if (IsDataModule(module)) {
    if (!IsResourceId(type, 24)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr;
    return FindManifest(module, name);
  }
  if (!IsResourceId(type, 16)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr;
  if (!IsResourceId(name, VS_VERSION_INFO)) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
  const VersionBlock* block = LoadedBlock(module);
  if (!block) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr;
  return reinterpret_cast<HRSRC>(const_cast<VersionBlock*>(block));
}

// The resource stays where the module is mapped, as on Windows.
HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (!resource) return Fail(ERROR_INVALID_HANDLE), nullptr;
  // Skips the ResourceNoteHeader so the data starts at the manifest bytes.
  if (IsDataModule(module)) return reinterpret_cast<HGLOBAL>(reinterpret_cast<BYTE*>(resource) + sizeof(ResourceNoteHeader));
  return reinterpret_cast<HGLOBAL>(resource);
}

// Resource data is already mapped, so locking returns it unchanged.
LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  if (!resource) return Fail(ERROR_INVALID_HANDLE), 0;
  if (IsDataModule(module)) {
    ResourceNoteHeader header{};
    std::memcpy(&header, resource, sizeof(header));
    // For a data module the header's size is the manifest byte count; otherwise the resource is a
    // version block and its length is the size.
    return header.size;
  }
  return reinterpret_cast<const VersionBlock*>(resource)->length;
}
