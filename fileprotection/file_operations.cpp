/*
 * Bridges the closed modules' file operation table to the real-time module's file exports, and
 * back again for the service's own code. BuildFileOperationsTable pairs each of 27 plain functions
 * with the SDK binding as its context. Each of those functions casts the context back, looks its
 * export up by name through the binding, and maps the outcome to a status and a boolean.
 * FileOperationsHandlerV2 copies a table and calls its slots, wrapping every context it opens in a
 * shared pointer that closes through the table's close slot. SetupFileOperations builds the table,
 * then registers the handler and its host-facing adapter in DiObjects.
 */
#include "fileprotection/file_operations.h"

#include <cstring>
#include <stdexcept>

#include "common/di_objects.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "platform/core/win_errors.h"
#include "service/file_operations_access.h"

namespace Velqa {
namespace FileOperations {
namespace {

namespace Exports = RealtimeProtection::Exports;
using Sdk = RealtimeProtection::CppLoader::RealtimeProtectionSDK;
using RealtimeProtection::RtpClient;

// Statuses the table functions return themselves, as opposed to statuses that come from the
// module; the value 0 is reserved for success.
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kProcedureNotFound = 127;

// The common rule: 87 for a null context, 127 for a missing export, otherwise
// the module's status; true exactly when it is 0. Nothing escapes to the module.
template <typename Export, typename Call>
std::uint32_t Status(void* context, const char* name, Call call) noexcept {
  // Checked before the cast, since the context is the SDK pointer given to
  // BuildFileOperationsTable and every export lookup goes through it.
  if (!context) return kInvalidParameter;
  // The lookup and the call both stay inside the try. Any exception becomes ERROR_INTERNAL_ERROR
  // instead of reaching the noexcept boundary, where it would terminate the process.
  try {
    auto* sdk = static_cast<Sdk*>(context);
    // The export is looked up again on every call. A null entry means the module lacks that name,
    // and the function yields 127 without calling anything.
    const auto entry = reinterpret_cast<Export>(sdk->EntryPoint(name));
    // The lambda receives the typed entry and the SDK's client handle, and its return value is the
    // module's status, passed on unchanged.
    return entry ? call(entry, sdk->Client()) : kProcedureNotFound;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// Stores the status in the optional error output and turns it into the boolean result. A status of
// 5 stores 5 and returns false; a status of 0 stores 0 and returns true; a null `error` only drops
// the stored copy.
bool Report(std::uint32_t status, std::uint32_t* error) {
  if (error) *error = status;
  return status == 0;
}

// Status and Report combined, the shape of nearly every table function. The lambda captures the
// caller's arguments by reference and places them in the order the typed export expects.
template <typename Export, typename Call>
bool Forward(void* context, const char* name, std::uint32_t* error, Call call) noexcept {
  return Report(Status<Export>(context, name, call), error);
}

// Slot 0 answers every request with 50 and never touches the context, so even a null context gets
// 50 rather than 87.
bool FileOpNotSupported(void*, FOC*, std::uint64_t, std::uint32_t* error) { return Report(kNotSupported, error); }

// The new name goes through as given, with a fixed 0 as the export's last argument.
bool FileOpRename(void* context, FOC* file, const char* newName, std::uint32_t* error) {
  return Forward<Exports::FileRename>(context, "RtpRenameFileV3", error,
                                      [&](auto entry, RtpClient client) { return entry(client, file, newName, 0); });
}

// The caller's error pointer is handed to the export itself and also receives the returned status
// through Forward afterwards. Whenever it is non-null, the returned status is the value left in
// it.
bool FileOpRemove(void* context, FOC* file, std::uint32_t* error, std::uint64_t value) {
  return Forward<Exports::FileRemove>(context, "RtpRemoveFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, error, value);
  });
}

// The arguments reach the export in a different order from this signature: the output `file` moves
// to the end.
bool FileOpOpen(void* context, const char* path, FOC** file, std::uint32_t openMode, std::uint32_t openFlags,
                std::uint32_t shareMode, std::uint32_t attributes, std::uint32_t fileFlags, std::uint32_t* error) {
  // A file the modules create (a restore) lands where its name says, never
  // where a link someone put into the path points.
  if (openFlags == OpenFlagsCreateNew) fileFlags |= FileFlagsOpenNoFollow;
  return Forward<Exports::FileOpen>(context, "RtpOpenFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, path, openMode, openFlags, shareMode, attributes, fileFlags, file);
  });
}

// Read and write share one export signature and differ only in the export name. `done` is passed
// straight through to the export.
bool FileOpRead(void* context, FOC* file, void* buffer, std::uint64_t size, std::uint64_t* done,
                std::uint32_t* error) {
  return Forward<Exports::FileReadWrite>(context, "RtpReadFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, buffer, size, done);
  });
}

bool FileOpWrite(void* context, FOC* file, void* buffer, std::uint64_t size, std::uint64_t* done,
                 std::uint32_t* error) {
  return Forward<Exports::FileReadWrite>(context, "RtpWriteFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, buffer, size, done);
  });
}

// Close has no error output, so only the boolean tells the outcome: true exactly when the status
// is 0. It receives the address of the caller's pointer, as OwnFileContext's deleter passes it.
bool FileOpClose(void* context, FOC** file) {
  if (!context) return false;
  return Status<Exports::FileClose>(context, "RtpCloseFileV3",
                                    [&](auto entry, RtpClient client) { return entry(client, file); }) == 0;
}

// Tell is a seek by offset 0 with origin 1 that asks the export for the resulting position. Seek
// below uses the same export but passes a null position output.
bool FileOpTell(void* context, FOC* file, std::uint64_t* position, std::uint32_t* error) {
  return Forward<Exports::FileSeek>(context, "RtpSeekFileV3", error,
                                    [&](auto entry, RtpClient client) { return entry(client, file, 0, 1, position); });
}

// The position output is null, so only the status comes back.
bool FileOpSeek(void* context, FOC* file, std::int64_t offset, std::uint32_t origin, std::uint32_t* error) {
  return Forward<Exports::FileSeek>(context, "RtpSeekFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, offset, origin, nullptr);
  });
}

bool FileOpGetSize(void* context, FOC* file, std::uint64_t* size, std::uint32_t* error) {
  return Forward<Exports::FileGetSize>(context, "RtpGetFileSizeV3", error,
                                       [&](auto entry, RtpClient client) { return entry(client, file, size); });
}

// Slot 10 reports success with status 0 without calling the module or looking at the context.
bool FileOpNoOperation(void*, FOC*, std::uint32_t* error, std::uint64_t) { return Report(0, error); }

// Joins the two 32-bit halves into one 64-bit value, with `high` above. For example, high 0x1 and
// low 0x10 give 0x100000010. The pointer parameter is not forwarded.
bool FileOpLock(void* context, FOC* file, std::uint64_t value, std::uint32_t low, std::uint32_t high,
                const std::uint64_t*, std::uint32_t* error) {
  return Forward<Exports::FileLock>(context, "RtpFileLockV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, value, (std::uint64_t{high} << 32) | low);
  });
}

// Puts the low 32 bits of `high` above `low`, then passes `high` whole as the last argument. For
// example, high 0x2 and low 0x8 give 0x200000008 followed by 0x2.
bool FileOpUnlock(void* context, FOC* file, std::uint32_t low, std::uint64_t high, const std::uint64_t*,
                  std::uint32_t* error) {
  return Forward<Exports::FileUnlock>(context, "RtpFileUnlockV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, ((high & 0xFFFFFFFFu) << 32) | low, high);
  });
}

bool FileOpSetInformation(void* context, FOC* file, std::uint32_t informationClass, const void* buffer,
                          std::uint32_t size, std::uint32_t* error) {
  return Forward<Exports::FileSetInformation>(context, "RtpSetFileInformationV3", error,
                                              [&](auto entry, RtpClient client) {
                                                return entry(client, file, informationClass, buffer, size);
                                              });
}

// Every argument is forwarded unchanged. The handler's QueryInformation supplies the address of a
// local copy as `valueAddress`.
bool FileOpQueryInformation(void* context, FOC* file, std::uint64_t value, void* valueAddress, std::uint32_t size,
                            void* pointer, std::uint32_t* error) {
  return Forward<Exports::FileQueryInformation>(context, "RtpQueryFileInformationV3", error,
                                                [&](auto entry, RtpClient client) {
                                                  return entry(client, file, value, valueAddress, size, pointer);
                                                });
}

// The process handles and the inherit flag stay here.
bool FileOpDuplicateContext(void* context, HANDLE, FOC* source, HANDLE, FOC** target, std::uint32_t access,
                            std::uint8_t, std::uint32_t options, std::uint32_t* error) {
  // The duplicate's context comes back through `target`; the two process handles and the inherit
  // byte are dropped.
  return Forward<Exports::FileDuplicate>(context, "RtpDuplicateFileContextV3", error,
                                         [&](auto entry, RtpClient client) {
                                           return entry(client, source, target, access, options);
                                         });
}

// Move and copy share one export signature and differ only in the export name they look up.
bool FileOpMove(void* context, FOC* file, const char* target, std::uint64_t value, std::uint32_t* error) {
  return Forward<Exports::FileMoveCopy>(context, "RtpFileMoveV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, target, value);
  });
}

bool FileOpCopy(void* context, FOC* file, const char* target, std::uint64_t value, std::uint32_t* error) {
  return Forward<Exports::FileMoveCopy>(context, "RtpFileCopyV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, target, value);
  });
}

bool FileOpGetAttributes(void* context, FOC* file, std::uint32_t* attributes, std::uint32_t* error) {
  return Forward<Exports::FileGetAttributes>(context, "RtpGetFileAttributesV3", error,
                                             [&](auto entry, RtpClient client) { return entry(client, file, attributes); });
}

bool FileOpSetAttributes(void* context, FOC* file, std::uint32_t attributes, std::uint32_t* error) {
  return Forward<Exports::FileSetAttributes>(context, "RtpSetFileAttributesV3", error,
                                             [&](auto entry, RtpClient client) { return entry(client, file, attributes); });
}

// The caller passes the address of a buffer pointer, which is dereferenced here. A null `buffer`
// sends a null buffer to the export, which still receives `length`.
bool FileOpGetShortPath(void* context, FOC* file, char** buffer, std::uint64_t size, std::uint64_t* length,
                        std::uint32_t* error) {
  return Forward<Exports::FileGetName>(context, "RtpGetShortPathV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, buffer ? *buffer : nullptr, size, length);
  });
}

// The length reaches the caller whatever the status, so a short buffer tells its size.
bool FileOpGetFileName(void* context, FOC* file, char** buffer, std::uint32_t size, std::uint32_t* length,
                       std::uint32_t* error) {
  // The export writes a 64-bit length into this local. The local is then narrowed to the caller's
  // 32 bits, so only the low half of a larger length survives.
  std::uint64_t local = 0;
  const bool done = Forward<Exports::FileGetName>(context, "RtpGetFileNameV3", error,
                                                  [&](auto entry, RtpClient client) {
                                                    return entry(client, file, buffer ? *buffer : nullptr, size, &local);
                                                  });
  if (length) *length = static_cast<std::uint32_t>(local);
  return done;
}

bool FileOpGetSecurityInfo(void* context, FOC* file, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                           std::uint64_t d, std::uint32_t* error) {
  return Forward<Exports::FileGetSecurityInfo>(context, "RtpGetFileSecurityInfoV3", error,
                                               [&](auto entry, RtpClient client) { return entry(client, file, a, b, c, d); });
}

bool FileOpSetSecurityInfo(void* context, FOC* file, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                           std::uint64_t d, std::uint64_t e, std::uint64_t f, std::uint32_t* error) {
  return Forward<Exports::FileSetSecurityInfo>(context, "RtpSetFileSecurityInfoV3", error,
                                               [&](auto entry, RtpClient client) {
                                                 return entry(client, file, a, b, c, d, e, f);
                                               });
}

// The size's address stands in for the length output.
bool FileOpGetFileNameInto(void* context, FOC* file, char* buffer, std::uint64_t* size, std::uint32_t* error) {
  // `size` carries the buffer size in and the length out through the same address. A null `size`
  // sends 0 as the size and null as the length output.
  return Forward<Exports::FileGetName>(context, "RtpGetFileNameV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, buffer, size ? *size : 0, size);
  });
}

bool FileOpReopen(void* context, FOC* file, FOC** reopened, std::uint32_t openMode, std::uint32_t shareMode,
                  std::uint32_t attributes, std::uint32_t fileFlags, std::uint32_t* error) {
  // The new context comes back through `reopened`. Unlike FileOpOpen, no open flags are passed,
  // and the no-follow flag is never added here.
  return Forward<Exports::FileReopen>(context, "RtpReopenFileV3", error, [&](auto entry, RtpClient client) {
    return entry(client, file, reopened, openMode, shareMode, attributes, fileFlags);
  });
}

// A failed query leaves no stale data in the caller's outputs.
bool FileOpGetUsnData(void* context, FOC* file, void* first, void* second, std::uint64_t value,
                      std::uint32_t* error) {
  const bool done = Forward<Exports::FileGetUsnData>(context, "RtpGetUsnDataV3", error,
                                                     [&](auto entry, RtpClient client) {
                                                       return entry(client, file, first, second, value);
                                                     });
  if (!done) {
    // Both outputs are cleared as 16-byte blocks, so each non-null pointer must reach at least 16
    // writable bytes whenever the call can fail.
    if (first) std::memset(first, 0, 16);
    if (second) std::memset(second, 0, 16);
  }
  return done;
}

// Turns a function pointer into the untyped pointer the table stores. The handler casts it back to
// the matching Functions type before calling.
template <typename Function>
void* Address(Function function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

// The array order is the slot order: table entry i gets functions[i], so the handler's Entry
// indexes must follow this list, from the not-supported function at 0 to the USN query at 26. The
// array is sized by kFileOperationCount, so extra initializers fail to compile and missing ones
// leave null slots. Every entry shares the same `sdk` as its context.
FileOperationsTableV2 BuildFileOperationsTable(void* sdk) {
  const void* functions[kFileOperationCount] = {
      Address(&FileOpNotSupported),   Address(&FileOpRename),          Address(&FileOpRemove),
      Address(&FileOpOpen),           Address(&FileOpRead),            Address(&FileOpWrite),
      Address(&FileOpClose),          Address(&FileOpTell),            Address(&FileOpSeek),
      Address(&FileOpGetSize),        Address(&FileOpNoOperation),     Address(&FileOpLock),
      Address(&FileOpUnlock),         Address(&FileOpSetInformation),  Address(&FileOpQueryInformation),
      Address(&FileOpDuplicateContext), Address(&FileOpMove),          Address(&FileOpCopy),
      Address(&FileOpGetAttributes),  Address(&FileOpSetAttributes),   Address(&FileOpGetShortPath),
      Address(&FileOpGetFileName),    Address(&FileOpGetSecurityInfo), Address(&FileOpSetSecurityInfo),
      Address(&FileOpGetFileNameInto), Address(&FileOpReopen),         Address(&FileOpGetUsnData),
  };
  FileOperationsTableV2 table{};
  for (std::size_t i = 0; i < kFileOperationCount; ++i)
    table.entries[i] = {sdk, const_cast<void*>(functions[i])};
  return table;
}

// The deleter copies the close pair by value, so it still works after the handler's table is gone.
// It runs when the last owner lets go, and, because a shared_ptr with a deleter also owns null, it
// runs for a null context too.
FileContextPtr OwnFileContext(FileOperationsContextV2* context, FileOperationPair close) {
  return FileContextPtr(context, [close](FileOperationsContextV2* stored) {
    const auto function = reinterpret_cast<Functions::Close>(close.function);
    // A null close function is skipped. A failed close is dropped, because a deleter has no way to
    // report it.
    if (function && function(close.context, &stored)) stored = nullptr;
  });
}

}  // namespace FileOperations

namespace {

using namespace FileOperations;

// 126 is the status for a null slot in the macro slots and in Open, Reopen and
// DuplicateFileContext; 1626 is the status for the two late slots.
constexpr std::uint32_t kEntryMissing = 126;
constexpr std::uint32_t kLateEntryMissing = 1626;

}  // namespace

// The table is copied, so later changes to the caller's table never reach this handler;
// SetupFileOperations passes the table it has just filled.
FileOperationsHandlerV2::FileOperationsHandlerV2(const FileOperationsTableV2& table) : m_table(table) {}

// Operations 1 to 24: 126 for a missing entry, the error cleared before the call.
#define TVX_FILE_OPERATION(entry, Type, ...)                                          \
  const auto& pair = m_table.entries[entry];                                          \
  const auto function = reinterpret_cast<Functions::Type>(pair.function);             \
  if (!function) {                                                                    \
    error = kEntryMissing;                                                            \
    return false;                                                                     \
  }                                                                                   \
  error = 0;                                                                          \
  return function(pair.context, __VA_ARGS__)

// Every macro slot reads its context and function from m_table and casts the function to its
// Functions type. It passes the slot context first, then the arguments given here, and hands
// `error` over by address so the table function writes the status into it.
bool FileOperationsHandlerV2::UnsupportedOperation(const FileContextPtr& context, std::uint64_t value,
                                                   std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryNotSupported, NotSupported, context.get(), value, &error);
}

bool FileOperationsHandlerV2::Rename(const FileContextPtr& context, const std::string& newName,
                                     std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryRename, Rename, context.get(), newName.c_str(), &error);
}

bool FileOperationsHandlerV2::Move(const FileContextPtr& context, const std::string& target, std::uint64_t value,
                                   std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryMove, MoveCopy, context.get(), target.c_str(), value, &error);
}

bool FileOperationsHandlerV2::Copy(const FileContextPtr& context, const std::string& target, std::uint64_t value,
                                   std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryCopy, MoveCopy, context.get(), target.c_str(), value, &error);
}

bool FileOperationsHandlerV2::Remove(const FileContextPtr& context, std::uint32_t& error, std::uint64_t value) {
  // Remove's table function takes the error output before the value, the reverse of
  // UnsupportedOperation.
  TVX_FILE_OPERATION(EntryRemove, Remove, context.get(), &error, value);
}

bool FileOperationsHandlerV2::Open(const std::string& path, FileContextPtr& context, OpenMode openMode,
                                   OpenFlags openFlags, ShareMode shareMode, FileAttributes attributes,
                                   FileFlags fileFlags, std::uint32_t& error) {
  // Open, Reopen and DuplicateFileContext spell out the macro's checks by hand, because they must
  // wrap the returned raw context before returning.
  const auto& pair = m_table.entries[EntryOpen];
  const auto function = reinterpret_cast<Functions::Open>(pair.function);
  if (!function) {
    error = kEntryMissing;
    return false;
  }
  error = 0;
  // The raw context stays local until the call succeeds, so a failed open leaves the caller's
  // `context` as it was.
  FileOperationsContextV2* opened = nullptr;
  if (!function(pair.context, path.c_str(), &opened, openMode, openFlags, shareMode, attributes, fileFlags, &error))
    return false;
  // The new owner closes through this handler's EntryClose slot when its last copy goes away.
  context = OwnFileContext(opened, m_table.entries[EntryClose]);
  return true;
}

bool FileOperationsHandlerV2::Reopen(const FileContextPtr& context, FileContextPtr& reopened, OpenMode openMode,
                                     ShareMode shareMode, FileAttributes attributes, FileFlags fileFlags,
                                     std::uint32_t& error) {
  const auto& pair = m_table.entries[EntryReopen];
  const auto function = reinterpret_cast<Functions::Reopen>(pair.function);
  if (!function) {
    error = kEntryMissing;
    return false;
  }
  error = 0;
  FileOperationsContextV2* opened = nullptr;
  // Only a successful reopen replaces `reopened`; the original `context` stays open, still owned
  // by its callers.
  if (!function(pair.context, context.get(), &opened, openMode, shareMode, attributes, fileFlags, &error))
    return false;
  reopened = OwnFileContext(opened, m_table.entries[EntryClose]);
  return true;
}

bool FileOperationsHandlerV2::DuplicateFileContext(HANDLE sourceProcess, const FileContextPtr& context,
                                                   HANDLE targetProcess, FileContextPtr& duplicate,
                                                   std::uint32_t access, bool inherit, std::uint32_t options,
                                                   std::uint32_t& error) {
  const auto& pair = m_table.entries[EntryDuplicateContext];
  const auto function = reinterpret_cast<Functions::DuplicateContext>(pair.function);
  if (!function) {
    error = kEntryMissing;
    return false;
  }
  error = 0;
  FileOperationsContextV2* opened = nullptr;
  // The bool is narrowed to 1 or 0 for the table's byte parameter.
  if (!function(pair.context, sourceProcess, context.get(), targetProcess, &opened, access, inherit ? 1 : 0, options,
                &error))
    return false;
  duplicate = OwnFileContext(opened, m_table.entries[EntryClose]);
  return true;
}

bool FileOperationsHandlerV2::Read(const FileContextPtr& context, void* buffer, std::uint64_t size,
                                   std::uint64_t* done, std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryRead, ReadWrite, context.get(), buffer, size, done, &error);
}

bool FileOperationsHandlerV2::Write(const FileContextPtr& context, void* buffer, std::uint64_t size,
                                    std::uint64_t* done, std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryWrite, ReadWrite, context.get(), buffer, size, done, &error);
}

bool FileOperationsHandlerV2::Tell(const FileContextPtr& context, std::uint64_t& position, std::uint32_t& error) {
  // Tell and GetSize give the table function the address of the caller's reference, so the result
  // lands directly in it.
  TVX_FILE_OPERATION(EntryTell, Tell, context.get(), &position, &error);
}

bool FileOperationsHandlerV2::Seek(const FileContextPtr& context, std::int64_t offset, std::uint32_t origin,
                                   std::uint32_t& error) {
  TVX_FILE_OPERATION(EntrySeek, Seek, context.get(), offset, origin, &error);
}

bool FileOperationsHandlerV2::GetSize(const FileContextPtr& context, std::uint64_t& size, std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryGetSize, GetSize, context.get(), &size, &error);
}

bool FileOperationsHandlerV2::NoOperation(const FileContextPtr& context, std::uint32_t& error, std::uint64_t value) {
  TVX_FILE_OPERATION(EntryNoOperation, NoOperation, context.get(), &error, value);
}

bool FileOperationsHandlerV2::SetInformation(const FileContextPtr& context, std::uint32_t informationClass,
                                             const void* buffer, std::uint32_t size, std::uint32_t& error) {
  TVX_FILE_OPERATION(EntrySetInformation, SetInformation, context.get(), informationClass, buffer, size, &error);
}

bool FileOperationsHandlerV2::QueryInformation(const FileContextPtr& context, std::uint64_t value,
                                               std::uint64_t valueToCopy, std::uint32_t size, void* pointer,
                                               std::uint32_t& error) {
  // The table function takes the value's address, so it gets a local copy and the caller's
  // argument is never changed through it.
  std::uint64_t copy = valueToCopy;
  TVX_FILE_OPERATION(EntryQueryInformation, QueryInformation, context.get(), value, &copy, size, pointer, &error);
}

bool FileOperationsHandlerV2::GetAttributes(const FileContextPtr& context, std::uint32_t& attributes,
                                            std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryGetAttributes, GetAttributes, context.get(), &attributes, &error);
}

bool FileOperationsHandlerV2::SetAttributes(const FileContextPtr& context, std::uint32_t attributes,
                                            std::uint32_t& error) {
  TVX_FILE_OPERATION(EntrySetAttributes, SetAttributes, context.get(), attributes, &error);
}

bool FileOperationsHandlerV2::GetSecurityInfo(const FileContextPtr& context, std::uint64_t a, std::uint32_t b,
                                              std::uint64_t c, std::uint64_t d, std::uint32_t& error) {
  TVX_FILE_OPERATION(EntryGetSecurityInfo, GetSecurityInfo, context.get(), a, b, c, d, &error);
}

bool FileOperationsHandlerV2::SetSecurityInfo(const FileContextPtr& context, std::uint64_t a, std::uint32_t b,
                                              std::uint64_t c, std::uint64_t d, std::uint64_t e, std::uint64_t f,
                                              std::uint32_t& error) {
  TVX_FILE_OPERATION(EntrySetSecurityInfo, SetSecurityInfo, context.get(), a, b, c, d, e, f, &error);
}

bool FileOperationsHandlerV2::GetFileShortPath(const FileContextPtr& context, char* buffer, std::uint64_t size,
                                               std::uint64_t* length, std::uint32_t& error) {
  // The table function wants the address of a buffer pointer, so a local pointer holding `buffer`
  // is passed, and FileOpGetShortPath dereferences it again.
  char* local = buffer;
  TVX_FILE_OPERATION(EntryGetShortPath, GetShortPath, context.get(), &local, size, length, &error);
}

bool FileOperationsHandlerV2::GetFileName(const FileContextPtr& context, char* buffer, std::uint32_t size,
                                          std::uint32_t* length, std::uint32_t& error) {
  // The length stays 32-bit at this level; FileOpGetFileName narrows the export's 64-bit length
  // into it, even when the call fails.
  char* local = buffer;
  TVX_FILE_OPERATION(EntryGetFileName, GetFileName, context.get(), &local, size, length, &error);
}

// The module sees A and the 64-bit range with B's low half below C.
bool FileOperationsHandlerV2::Lock(const FileContextPtr& context, std::uint64_t a, std::uint64_t b, std::uint32_t c,
                                   std::uint64_t d, std::uint32_t& error) {
  // `b` is cut to 32 bits before FileOpLock sets it below `c`. For example, b 0x1234567890 and c
  // 0x2 become the range 0x234567890. `d` goes by the address of a local copy, which FileOpLock
  // does not forward.
  const std::uint64_t copy = d;
  TVX_FILE_OPERATION(EntryLock, Lock, context.get(), a, static_cast<std::uint32_t>(b), c, &copy, &error);
}

bool FileOperationsHandlerV2::Unlock(const FileContextPtr& context, std::uint64_t a, std::uint64_t b,
                                     std::uint64_t d, std::uint32_t& error) {
  const std::uint64_t copy = d;
  // `a` is cut to its low 32 bits, and FileOpUnlock puts b's low half above it and also passes b
  // whole. For example, a 0x10 and b 0x3 give 0x300000010 followed by 0x3.
  TVX_FILE_OPERATION(EntryUnlock, Unlock, context.get(), static_cast<std::uint32_t>(a), b, &copy, &error);
}

#undef TVX_FILE_OPERATION

// The two late slots: 1626 for a missing entry, the error left as it was.
bool FileOperationsHandlerV2::GetFileNameInto(const FileContextPtr& context, std::string& buffer, std::uint64_t* size,
                                              std::uint32_t& error) {
  // The string is never resized here. The table function writes into buffer.data(), and the export
  // is told the count in `*size`, so the caller sets `*size` to the string's usable length
  // beforehand; the same `*size` carries the length back.
  const auto& pair = m_table.entries[EntryGetFileNameInto];
  const auto function = reinterpret_cast<Functions::GetFileNameInto>(pair.function);
  if (!function) {
    error = kLateEntryMissing;
    return false;
  }
  return function(pair.context, context.get(), buffer.data(), size, &error);
}

bool FileOperationsHandlerV2::GetUsnData(const FileContextPtr& context, void* first, void* second,
                                         std::uint64_t value, std::uint32_t& error) {
  const auto& pair = m_table.entries[EntryGetUsnData];
  const auto function = reinterpret_cast<Functions::GetUsnData>(pair.function);
  if (!function) {
    error = kLateEntryMissing;
    return false;
  }
  // When the call fails, FileOpGetUsnData has already zeroed `first` and `second`.
  return function(pair.context, context.get(), first, second, value, &error);
}

namespace {

// The handler as the host reaches it.
class HostFileOperations : public Tarvex::IFileOperationsAccess {
 public:
  explicit HostFileOperations(std::shared_ptr<FileOperationsHandlerV2> handler) : m_handler(std::move(handler)) {}

  // Converts the host's plain integers into the handler's enum types, then hands back the owning
  // context as an untyped shared_ptr that keeps the closing deleter.
  bool Open(const std::string& path, std::shared_ptr<void>& file, std::uint32_t openMode, std::uint32_t openFlags,
            std::uint32_t shareMode, std::uint32_t attributes, std::uint32_t fileFlags,
            std::uint32_t& error) override {
    FileContextPtr context;
    if (!m_handler->Open(path, context, static_cast<OpenMode>(openMode), static_cast<OpenFlags>(openFlags),
                         static_cast<ShareMode>(shareMode), static_cast<FileAttributes>(attributes),
                         static_cast<FileFlags>(fileFlags), error))
      return false;
    file = std::move(context);
    return true;
  }

  bool SetInformation(const std::shared_ptr<void>& file, std::uint32_t informationClass, const void* buffer,
                      std::uint32_t size, std::uint32_t& error) override {
    // static_pointer_cast assumes every `file` given here came from Open above; it shares
    // ownership and makes no check.
    return m_handler->SetInformation(std::static_pointer_cast<FileOperationsContextV2>(file), informationClass,
                                     buffer, size, error);
  }

 private:
  std::shared_ptr<FileOperationsHandlerV2> m_handler;
};

}  // namespace

void SetupFileOperations(FileOperationsTableV2& table, bool realtimeProtectionAvailable) {
  using Tarvex::DiObjects;
  // Only a non-null registered handler stops the set-up. After the branch without the module, the
  // registered entry is empty, so a later call runs the set-up again.
  if (DiObjects::Get<FileOperationsHandlerV2>()) return;
  if (!realtimeProtectionAvailable) {
    // The caller's table is value-initialized, so every slot's function and context are null.
    table = {};
    DiObjects::Register(std::shared_ptr<FileOperationsHandlerV2>());
    return;
  }
  const auto sdk = DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>();
  // Checked before anything is built or registered, so this throw leaves the table and DiObjects
  // as they were.
  if (!sdk) throw std::invalid_argument("The real-time protection SDK client should not be empty");
  // The table keeps the raw SDK pointer, not a shared owner.
  table = BuildFileOperationsTable(sdk.get());
  auto handler = std::make_shared<FileOperationsHandlerV2>(table);
  DiObjects::Register(handler);
  // The host adapter holds the same handler, so both registrations use one copy of the table.
  DiObjects::Register<Tarvex::IFileOperationsAccess>(std::make_shared<HostFileOperations>(handler));
}

}  // namespace Velqa
