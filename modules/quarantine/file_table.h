#pragma once
// The service's file-operations table as a module sees it: 27 pairs of
// {context, function}; every function takes its pair's context first and
// answers a one-byte truth value, the status in its error output.

#include <cstdint>

namespace QuarantineStandin {

struct FileTableEntry {
  void* context;
  void* function;
};

struct FileTable {
  FileTableEntry entries[27];
};
static_assert(sizeof(FileTable) == 432);

// The entries this module uses.
namespace FileTableSlot {
inline constexpr int kRemove = 2;
inline constexpr int kOpen = 3;
inline constexpr int kRead = 4;
inline constexpr int kWrite = 5;
inline constexpr int kClose = 6;
inline constexpr int kSeek = 8;
}  // namespace FileTableSlot

using FileRemoveFunction = bool (*)(void* context, void* file, std::uint32_t* error, std::uint64_t value);
using FileOpenFunction = bool (*)(void* context, const char* path, void** file, std::uint32_t openMode,
                                  std::uint32_t openFlags, std::uint32_t shareMode, std::uint32_t attributes,
                                  std::uint32_t fileFlags, std::uint32_t* error);
using FileReadWriteFunction = bool (*)(void* context, void* file, void* buffer, std::uint64_t size,
                                       std::uint64_t* done, std::uint32_t* error);
using FileCloseFunction = bool (*)(void* context, void** file);
using FileSeekFunction = bool (*)(void* context, void* file, std::int64_t offset, std::uint32_t origin,
                                  std::uint32_t* error);

}  // namespace QuarantineStandin
