/*
 * FileOperationEntry gives each slot's index into FileOperationsTableV2::entries, and a slot's
 * function is called through the matching Functions type with the slot's context first. The enums
 * supply the 32-bit arguments of Open and Reopen. Static size and offset checks make a changed
 * field, pair size or count fail to compile instead of shifting what the other side reads.
 */
#pragma once
// The table of file operations the service hands the closed quarantine,
// remediation, on-demand scan and AMSI modules: 27 {context, function} pairs in
// a fixed order. Every context is the real-time module's binding; every
// function ends in one of that module's file exports. Native x64 layout.

#include <cstddef>
#include <cstdint>

#include "fileprotection/abi/rtp_abi.h"
#include "platform/core/win_types.h"

namespace Velqa::FileOperations {

using FileOperationsContextV2 = RealtimeProtection::FileOperationsContextV2;
// The service reads only these two members of the module's open-file context.
RTP_ABI_ASSERT_OFFSET(FileOperationsContextV2, path, 0);
// The service takes only the path pointer at offset 0 and its length at offset 8 from a
// module-opened file; these checks keep both places fixed.
RTP_ABI_ASSERT_OFFSET(FileOperationsContextV2, pathLength, 8);

// 32-bit values handed to the module unchanged.
enum OpenMode : std::uint32_t {
  // Each mode is a single distinct bit, so modes can be combined with bitwise or.
  OpenModeRead = 0x80000000,
  OpenModeWrite = 0x40000000,
  OpenModeAll = 0x10000000,
};
enum OpenFlags : std::uint32_t {
  OpenFlagsOpenExisting = 1,
  OpenFlagsCreateNew = 2,
};
// ShareModeReadWrite is Read | Write (1 | 2 = 3) and ShareModeAll adds Delete (1 | 2 | 4 = 7), so
// they must change together with the single bits.
enum ShareMode : std::uint32_t {
  ShareModeNone = 0,
  ShareModeRead = 1,
  ShareModeWrite = 2,
  ShareModeDelete = 4,
  ShareModeReadWrite = 3,
  ShareModeAll = 7,
};
enum FileAttributes : std::uint32_t {
  // 1152 is 128 with the 1024 bit added, so both values carry the Normal bit.
  FileAttributesNormal = 128,
  FileAttributesNormalNotIndexed = 1152,
};
enum FileFlags : std::uint32_t {
  FileFlagsNone = 0,
  // Zero means no flag; DeleteOnClose and OpenNoFollow are separate bits and can be combined.
  FileFlagsDeleteOnClose = 32,
  // No symbolic link in the path is followed, below the drive's root.
  FileFlagsOpenNoFollow = 0x00200000,
};

// Information class that marks the file for deletion when its last handle closes.
inline constexpr std::uint32_t kDispositionInformationClass = 4;

// One slot: the context the function expects as first argument and the function itself, two 64-bit
// pointers making 16 bytes.
struct FileOperationPair {
  void* context;
  void* function;
};
RTP_ABI_ASSERT_LAYOUT(FileOperationPair, 16);

// Equals the number of FileOperationEntry positions, 0 through 26; adding an entry needs both
// changed and the 432 below recomputed.
inline constexpr std::size_t kFileOperationCount = 27;

struct FileOperationsTableV2 {
  FileOperationPair entries[kFileOperationCount];
};
// 27 pairs of 16 bytes make 432, with no padding.
RTP_ABI_ASSERT_LAYOUT(FileOperationsTableV2, 432);

// Table entries by position.
enum FileOperationEntry : std::size_t {
  // Each name is an index into entries, so renumbering breaks the order the modules read the table
  // in.
  EntryNotSupported = 0,
  EntryRename = 1,
  EntryRemove = 2,
  EntryOpen = 3,
  EntryRead = 4,
  EntryWrite = 5,
  EntryClose = 6,
  EntryTell = 7,
  EntrySeek = 8,
  EntryGetSize = 9,
  EntryNoOperation = 10,
  EntryLock = 11,
  EntryUnlock = 12,
  EntrySetInformation = 13,
  EntryQueryInformation = 14,
  EntryDuplicateContext = 15,
  EntryMove = 16,
  EntryCopy = 17,
  EntryGetAttributes = 18,
  EntrySetAttributes = 19,
  EntryGetShortPath = 20,
  // GetFileName hands back a buffer through char** with 32-bit size and length, while
  // GetFileNameInto fills the caller's buffer and takes its size by pointer; the two shapes must
  // not be swapped.
  EntryGetFileName = 21,
  EntryGetSecurityInfo = 22,
  EntrySetSecurityInfo = 23,
  EntryGetFileNameInto = 24,
  // Reopen yields a new context through FOC** and takes the same mode, share, attribute and flag
  // arguments as Open, but no openFlags.
  EntryReopen = 25,
  EntryGetUsnData = 26,
};

// The functions' shapes: the pair's context first, the 32-bit error last
// (except Remove, NoOperation and Close), true on success.
using FOC = FileOperationsContextV2;
namespace Functions {
using NotSupported = bool (*)(void* context, FOC* file, std::uint64_t value, std::uint32_t* error);
using Rename = bool (*)(void* context, FOC* file, const char* newName, std::uint32_t* error);
using Remove = bool (*)(void* context, FOC* file, std::uint32_t* error, std::uint64_t value);
using Open = bool (*)(void* context, const char* path, FOC** file, std::uint32_t openMode, std::uint32_t openFlags,
                      std::uint32_t shareMode, std::uint32_t attributes, std::uint32_t fileFlags,
                      std::uint32_t* error);
using ReadWrite = bool (*)(void* context, FOC* file, void* buffer, std::uint64_t size, std::uint64_t* done,
                           std::uint32_t* error);
using Close = bool (*)(void* context, FOC** file);
using Tell = bool (*)(void* context, FOC* file, std::uint64_t* position, std::uint32_t* error);
using Seek = bool (*)(void* context, FOC* file, std::int64_t offset, std::uint32_t origin, std::uint32_t* error);
using GetSize = bool (*)(void* context, FOC* file, std::uint64_t* size, std::uint32_t* error);
using NoOperation = bool (*)(void* context, FOC* file, std::uint32_t* error, std::uint64_t value);
using Lock = bool (*)(void* context, FOC* file, std::uint64_t value, std::uint32_t low, std::uint32_t high,
                      const std::uint64_t* ignored, std::uint32_t* error);
using Unlock = bool (*)(void* context, FOC* file, std::uint32_t low, std::uint64_t high,
                        const std::uint64_t* ignored, std::uint32_t* error);
using SetInformation = bool (*)(void* context, FOC* file, std::uint32_t informationClass, const void* buffer,
                                std::uint32_t size, std::uint32_t* error);
using QueryInformation = bool (*)(void* context, FOC* file, std::uint64_t value, void* valueAddress,
                                  std::uint32_t size, void* pointer, std::uint32_t* error);
using DuplicateContext = bool (*)(void* context, HANDLE sourceProcess, FOC* source, HANDLE targetProcess,
                                  FOC** target, std::uint32_t access, std::uint8_t inherit, std::uint32_t options,
                                  std::uint32_t* error);
using MoveCopy = bool (*)(void* context, FOC* file, const char* target, std::uint64_t value, std::uint32_t* error);
using GetAttributes = bool (*)(void* context, FOC* file, std::uint32_t* attributes, std::uint32_t* error);
using SetAttributes = bool (*)(void* context, FOC* file, std::uint32_t attributes, std::uint32_t* error);
using GetShortPath = bool (*)(void* context, FOC* file, char** buffer, std::uint64_t size, std::uint64_t* length,
                              std::uint32_t* error);
using GetFileName = bool (*)(void* context, FOC* file, char** buffer, std::uint32_t size, std::uint32_t* length,
                             std::uint32_t* error);
using GetSecurityInfo = bool (*)(void* context, FOC* file, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                                 std::uint64_t d, std::uint32_t* error);
using SetSecurityInfo = bool (*)(void* context, FOC* file, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                                 std::uint64_t d, std::uint64_t e, std::uint64_t f, std::uint32_t* error);
using GetFileNameInto = bool (*)(void* context, FOC* file, char* buffer, std::uint64_t* size, std::uint32_t* error);
using Reopen = bool (*)(void* context, FOC* file, FOC** reopened, std::uint32_t openMode, std::uint32_t shareMode,
                        std::uint32_t attributes, std::uint32_t fileFlags, std::uint32_t* error);
using GetUsnData = bool (*)(void* context, FOC* file, void* first, void* second, std::uint64_t value,
                            std::uint32_t* error);
}  // namespace Functions

}  // namespace Velqa::FileOperations
