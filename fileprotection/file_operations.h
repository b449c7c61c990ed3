#pragma once
// The file operations of the closed modules: the table functions over the
// real-time module's file exports, the handler that offers the same operations
// to the service's own code, and the one-time set-up of both.

#include <cstdint>
#include <memory>
#include <string>

#include "fileprotection/abi/file_operations_abi.h"

namespace Velqa {

using FileOperations::FileOperationsContextV2;
using FileOperations::FileOperationsTableV2;
using FileContextPtr = std::shared_ptr<FileOperationsContextV2>;

namespace FileOperations {

// The 27 table functions; each takes the binding as its context. None throws.
FileOperationsTableV2 BuildFileOperationsTable(void* realtimeProtectionSdk);

// Owns an open context; the last owner closes it through the close pair.
FileContextPtr OwnFileContext(FileOperationsContextV2* context, FileOperationPair close);

}  // namespace FileOperations

class FileOperationsHandlerV2 {
 public:
  explicit FileOperationsHandlerV2(const FileOperationsTableV2& table);
  virtual ~FileOperationsHandlerV2() = default;

  virtual bool UnsupportedOperation(const FileContextPtr& context, std::uint64_t value, std::uint32_t& error);
  virtual bool Rename(const FileContextPtr& context, const std::string& newName, std::uint32_t& error);
  virtual bool Move(const FileContextPtr& context, const std::string& target, std::uint64_t value,
                    std::uint32_t& error);
  virtual bool Copy(const FileContextPtr& context, const std::string& target, std::uint64_t value,
                    std::uint32_t& error);
  virtual bool Remove(const FileContextPtr& context, std::uint32_t& error, std::uint64_t value);
  virtual bool Open(const std::string& path, FileContextPtr& context, FileOperations::OpenMode openMode,
                    FileOperations::OpenFlags openFlags, FileOperations::ShareMode shareMode,
                    FileOperations::FileAttributes attributes, FileOperations::FileFlags fileFlags,
                    std::uint32_t& error);
  virtual bool Reopen(const FileContextPtr& context, FileContextPtr& reopened, FileOperations::OpenMode openMode,
                      FileOperations::ShareMode shareMode, FileOperations::FileAttributes attributes,
                      FileOperations::FileFlags fileFlags, std::uint32_t& error);
  virtual bool Read(const FileContextPtr& context, void* buffer, std::uint64_t size, std::uint64_t* done,
                    std::uint32_t& error);
  virtual bool Write(const FileContextPtr& context, void* buffer, std::uint64_t size, std::uint64_t* done,
                     std::uint32_t& error);
  virtual bool Tell(const FileContextPtr& context, std::uint64_t& position, std::uint32_t& error);
  virtual bool Seek(const FileContextPtr& context, std::int64_t offset, std::uint32_t origin, std::uint32_t& error);
  virtual bool GetSize(const FileContextPtr& context, std::uint64_t& size, std::uint32_t& error);
  virtual bool NoOperation(const FileContextPtr& context, std::uint32_t& error, std::uint64_t value);
  virtual bool DuplicateFileContext(HANDLE sourceProcess, const FileContextPtr& context, HANDLE targetProcess,
                                    FileContextPtr& duplicate, std::uint32_t access, bool inherit,
                                    std::uint32_t options, std::uint32_t& error);
  virtual bool SetInformation(const FileContextPtr& context, std::uint32_t informationClass, const void* buffer,
                              std::uint32_t size, std::uint32_t& error);
  virtual bool QueryInformation(const FileContextPtr& context, std::uint64_t value, std::uint64_t valueToCopy,
                                std::uint32_t size, void* pointer, std::uint32_t& error);
  virtual bool GetAttributes(const FileContextPtr& context, std::uint32_t& attributes, std::uint32_t& error);
  virtual bool SetAttributes(const FileContextPtr& context, std::uint32_t attributes, std::uint32_t& error);
  virtual bool GetSecurityInfo(const FileContextPtr& context, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                               std::uint64_t d, std::uint32_t& error);
  virtual bool SetSecurityInfo(const FileContextPtr& context, std::uint64_t a, std::uint32_t b, std::uint64_t c,
                               std::uint64_t d, std::uint64_t e, std::uint64_t f, std::uint32_t& error);
  virtual bool GetFileShortPath(const FileContextPtr& context, char* buffer, std::uint64_t size,
                                std::uint64_t* length, std::uint32_t& error);
  virtual bool GetFileName(const FileContextPtr& context, char* buffer, std::uint32_t size, std::uint32_t* length,
                           std::uint32_t& error);
  virtual bool Lock(const FileContextPtr& context, std::uint64_t a, std::uint64_t b, std::uint32_t c,
                    std::uint64_t d, std::uint32_t& error);
  virtual bool Unlock(const FileContextPtr& context, std::uint64_t a, std::uint64_t b, std::uint64_t d,
                      std::uint32_t& error);
  virtual bool GetFileNameInto(const FileContextPtr& context, std::string& buffer, std::uint64_t* size,
                               std::uint32_t& error);
  virtual bool GetUsnData(const FileContextPtr& context, void* first, void* second, std::uint64_t value,
                          std::uint32_t& error);

 private:
  FileOperationsTableV2 m_table;
};

// Builds the table once (into the factory's `table`) and registers the handler
// in DiObjects; does nothing when a handler is registered already. Without the
// real-time module the table is zeroed and an empty handler entry registered.
// Throws std::invalid_argument when the module should be there but no
// RealtimeProtectionSDK is registered.
void SetupFileOperations(FileOperationsTableV2& table, bool realtimeProtectionAvailable);

}  // namespace Velqa
