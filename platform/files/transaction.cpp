/*
 * Collects file deletions, folder removals and attribute changes against a transaction handle and
 * replays them through the ordinary file calls at the commit. Each transacted call runs under the
 * transaction's lock. Resolve looks the path up as the transaction sees it, hiding anything
 * already recorded as removed. The call's check then records a PendingChange plus its effect on
 * the removed set or the attribute map, so later calls in the same transaction see earlier ones.
 * CommitTransaction marks the object committed, after which Active rejects every further use.
 */
#include "platform/files/transaction.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

enum class Change { Attributes, DeleteFile, RemoveFolder, RemoveLink };

// host is the normalized host path, used as the key in the transaction's sets and by unlink;
// attributes is read only for Change::Attributes.
struct PendingChange {
  Change change;
  std::wstring path;  // Windows form, for the ordinary calls at the commit
  fs::path host;
  DWORD attributes = 0;
};

class TransactionObject : public HandleObject {
 public:
  using HandleObject::HandleObject;

  std::mutex lock;
  std::vector<PendingChange> changes;
  std::set<fs::path> removed;              // host paths gone once the transaction commits
  std::map<fs::path, DWORD> attributes;    // attributes as the transaction sees them
  bool committed = false;
};

// A committed transaction yields null with ERROR_TRANSACTION_NOT_ACTIVE; any other null comes from
// LookupHandleAs.
std::shared_ptr<TransactionObject> Active(HANDLE transaction) {
  auto object = LookupHandleAs<TransactionObject>(transaction);
  if (object && object->committed) return Fail(ERROR_TRANSACTION_NOT_ACTIVE), nullptr;
  return object;
}

// The file as the transaction sees it: false with the Windows error when it is gone.
bool Resolve(TransactionObject& tx, LPCWSTR name, fs::path& host, struct stat& st) {
  if (!name || !ToHostPath(name, host)) return Fail(ERROR_PATH_NOT_FOUND);
  // Normalizing and dropping a trailing separator makes a path with and without a final separator
  // the same key in removed and attributes.
  host = host.lexically_normal();
  if (host.has_filename() == false) host = host.parent_path();
  // Walks up through every ancestor: the path itself being removed gives ERROR_FILE_NOT_FOUND,
  // while a removed folder above it gives ERROR_PATH_NOT_FOUND.
  for (fs::path at = host; !at.empty() && at != at.root_path(); at = at.parent_path())
    if (tx.removed.count(at)) return Fail(at == host ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  // lstat does not follow a final link, so the callbacks see a link to a folder as a link.
  if (::lstat(host.c_str(), &st) != 0) return FailWithErrno(errno);
  return true;
}

// Runs `record` under the transaction's lock for a file the transaction still sees.
template <typename Record>
BOOL Transacted(HANDLE transaction, LPCWSTR name, Record record) {
  auto tx = Active(transaction);
  if (!tx) return FALSE;
  // The lock covers both the check and the record, so other calls on the same transaction see a
  // check and the change it allowed together.
  std::lock_guard guard(tx->lock);
  fs::path host;
  struct stat st {};
  if (!Resolve(*tx, name, host, st)) return FALSE;
  return record(*tx, host, st);
}

// A pending attribute change of this transaction wins over the file's current attributes.
DWORD SeenAttributes(TransactionObject& tx, const fs::path& host, LPCWSTR name) {
  const auto found = tx.attributes.find(host);
  return found != tx.attributes.end() ? found->second : GetFileAttributesW(name);
}

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES, LPGUID, DWORD createOptions, DWORD, DWORD, DWORD, LPWSTR) {
  if (createOptions != 0) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  // The eventfd gives the handle object its descriptor.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  return RegisterHandle(std::make_shared<TransactionObject>(fd));
}

BOOL CommitTransaction(HANDLE transaction) {
  auto tx = Active(transaction);
  if (!tx) return FALSE;
  std::lock_guard guard(tx->lock);
  // Marked before replaying, so the transaction is no longer active even when a change below
  // fails.
  tx->committed = true;
  // Changes replay in the order they were recorded; the first failure stops the loop and returns
  // FALSE with that call's error, and earlier changes stay applied.
  for (const auto& pending : tx->changes) {
    BOOL done = TRUE;
    switch (pending.change) {
      case Change::Attributes: done = SetFileAttributesW(pending.path.c_str(), pending.attributes); break;
      case Change::DeleteFile: done = DeleteFileW(pending.path.c_str()); break;
      case Change::RemoveFolder: done = RemoveDirectoryW(pending.path.c_str()); break;
      // unlink removes the link itself and leaves the folder it points to.
      case Change::RemoveLink: done = ::unlink(pending.host.c_str()) == 0 ? TRUE : FailWithErrno(errno); break;
    }
    if (!done) return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteFileTransactedW(LPCWSTR fileName, HANDLE transaction) {
  return Transacted(transaction, fileName, [&](TransactionObject& tx, const fs::path& host, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Read-only as the transaction sees it: a transacted clear of FILE_ATTRIBUTE_READONLY lets the
    // delete through, and at the commit that attribute change replays first because it was
    // recorded first.
    if (SeenAttributes(tx, host, fileName) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
    tx.changes.push_back({Change::DeleteFile, fileName, host});
    tx.removed.insert(host);
    return TRUE;
  });
}

BOOL RemoveDirectoryTransactedW(LPCWSTR pathName, HANDLE transaction) {
  return Transacted(transaction, pathName, [&](TransactionObject& tx, const fs::path& host, const struct stat& st) {
    std::error_code ec;
    // fs::is_directory follows the link, so only a link to a folder is accepted; it is recorded as
    // a link removal.
    if (S_ISLNK(st.st_mode)) {
      if (!fs::is_directory(host, ec)) return Fail(ERROR_DIRECTORY);
      tx.changes.push_back({Change::RemoveLink, pathName, host});
      tx.removed.insert(host);
      return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    // Entries already removed in this transaction do not count, so a folder emptied by earlier
    // deletes can be removed; any other entry gives ERROR_DIR_NOT_EMPTY.
    for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
      if (!tx.removed.count(it->path().lexically_normal())) return Fail(ERROR_DIR_NOT_EMPTY);
    if (ec) return FailWithErrno(ec.value());
    tx.changes.push_back({Change::RemoveFolder, pathName, host});
    tx.removed.insert(host);
    return TRUE;
  });
}

BOOL SetFileAttributesTransactedW(LPCWSTR fileName, DWORD attributes, HANDLE transaction) {
  return Transacted(transaction, fileName, [&](TransactionObject& tx, const fs::path& host, const struct stat&) {
    // The value is recorded without checks and overrides any earlier transacted value for the same
    // file.
    tx.changes.push_back({Change::Attributes, fileName, host, attributes});
    tx.attributes[host] = attributes;
    return TRUE;
  });
}
