#pragma once
// The two file operations of the real-time module that the host uses to delete
// files the module may otherwise hold: open, and set information (the delete
// disposition). The real-time protection subsystem registers its handler under
// this interface in DiObjects; the host falls back to the system's calls without it.

#include <cstdint>
#include <memory>
#include <string>

namespace Velqa::Tarvex {

class IFileOperationsAccess {
 public:
  virtual ~IFileOperationsAccess() = default;
  // `file` closes when its last owner lets go. On failure `error` holds the Win32 error.
  virtual bool Open(const std::string& utf8Path, std::shared_ptr<void>& file, std::uint32_t openMode,
                    std::uint32_t openFlags, std::uint32_t shareMode, std::uint32_t attributes,
                    std::uint32_t fileFlags, std::uint32_t& error) = 0;
  virtual bool SetInformation(const std::shared_ptr<void>& file, std::uint32_t informationClass, const void* buffer,
                              std::uint32_t size, std::uint32_t& error) = 0;
};

}  // namespace Velqa::Tarvex
