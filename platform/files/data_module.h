#pragma once
// Files loaded with LOAD_LIBRARY_AS_DATAFILE: the image is mapped read-only and
// never run; only its resources are read. The module handle is the record's
// address with bit 1 set, as Windows marks data-file modules.

#include <cstddef>
#include <filesystem>

#include "platform/core/win_types.h"

namespace Platform {

// Null with ERROR_BAD_EXE_FORMAT for a file that is no ELF image.
HMODULE LoadDataModule(const std::filesystem::path& host);
bool IsDataModule(HMODULE module);
// False when the handle is no data module.
bool FreeDataModule(HMODULE module);
// The mapped bytes of a data module; false when the handle is none.
bool DataModuleBytes(HMODULE module, const BYTE*& data, std::size_t& size);

}  // namespace Platform
