/*
 * Keeps quarantined files as encrypted items in one folder per Store. Add streams a source file
 * through the host's file-operations table, encrypts it with AES-256-GCM under a per-folder key
 * and hashes it with SHA-256. It then places a sealed .qua file and a .json record under a random
 * 32-hex-character name. RestoreTo reverses this: it checks the tag and the hash, writes the
 * plaintext back through the table, then removes the item. The key comes from quarantine.key and
 * is cached in m_key under m_lock, which also guards the item callbacks. GetItems and GetItem hand
 * out arrays whose storage stays in a global map until Release gets the same address.
 */
#include "modules/quarantine/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/files/file.h"
#include "platform/files/no_follow.h"
#include "platform/processes/os_version.h"
#include "platform/security/dpapi.h"

namespace fs = std::filesystem;

namespace QuarantineStandin {
namespace {

// Status codes this file returns besides the named Windows ones; kNoTable is answered whenever the
// file-operations table or the entry a call needs is absent.
constexpr QuarantineStatus kNotFound = 1168;         // ERROR_NOT_FOUND
constexpr QuarantineStatus kInvalidData = 13;        // ERROR_INVALID_DATA
constexpr QuarantineStatus kNoTable = 126;           // the table has no such entry
constexpr QuarantineStatus kInternal = 1359;         // ERROR_INTERNAL_ERROR
using namespace Velqa::FileOperations;
// Size of each read from the source, of each decryption step in RestoreTo, and of the plaintext
// buffer in Add.
constexpr std::size_t kChunk = 64 * 1024;
// Sealed files start with these four bytes, then the kIvSize-byte IV, the ciphertext and the
// kTagSize-byte GCM tag; RestoreTo rejects files shorter than 4 + 12 + 16 = 32 bytes or with other
// leading bytes.
constexpr char kMagic[4] = {'T', 'V', 'Q', '1'};
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// AES-256 needs 32 key bytes; a decrypted key blob of any other length is refused in Key.
constexpr std::size_t kKeySize = 32;

// These deleters let unique_ptr free the OpenSSL contexts on every early return in Add and
// RestoreTo.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Writes lower-case hex, two characters per byte, high nibble first: the byte 0xA7 becomes "a7",
// so 16 random bytes give a 32-character item name.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Prefers the thread's last Windows error and falls back when it is zero, so a failing platform
// call that set no error still yields a nonzero status.
QuarantineStatus LastErrorOr(QuarantineStatus fallback) {
  const DWORD error = GetLastError();
  return error ? error : fallback;
}

// Maps a UTF-8 Windows path to the host file system path; nullopt when the platform conversion
// refuses it.
std::optional<fs::path> Host(const std::string& windowsPath) {
  fs::path host;
  if (!Platform::ToHostPath(Platform::FromUtf8(windowsPath), host)) return std::nullopt;
  return host;
}

// Builds the record's os text from the platform version, as in "Windows 10.0.19045" for major 10,
// minor 0, build 19045.
std::string OsText() {
  const Platform::OsVersion version = Platform::ReadOsVersion();
  return "Windows " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

// Reads a file whole in binary; false only when it cannot be opened or the stream goes bad, so an
// empty file gives true with empty content.
bool ReadWhole(const fs::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Item arrays handed out, by the address the module returned.
struct Block {
  // The three vectors run in parallel: items[i] points into names[i] and records[i], which stay
  // put because the Block never moves once g_blocks owns it.
  std::vector<std::string> names;
  std::vector<ItemRecord> records;
  std::vector<QuarantineModuleItem> items;
};
// Guards g_blocks, which every Store shares because Release is static and receives only the array
// address.
std::mutex g_blocksLock;
// Owns each handed-out Block, keyed by items.data(), the exact pointer GetItems or GetItem
// returned.
std::map<QuarantineModuleItem*, std::unique_ptr<Block>> g_blocks;

// Borrows rather than copies: every string field points into name or record, so the result is
// valid only while both live unchanged.
QuarantineModuleItem View(const std::string& name, const ItemRecord& record) {
  QuarantineModuleItem item{};
  item.originalPath = record.originalPath.c_str();
  item.itemName = name.c_str();
  item.malwareName = record.malware.c_str();
  item.os = record.os.c_str();
  item.engineVersion = record.engineVersion.c_str();
  item.vdfVersion = record.vdfVersion.c_str();
  item.time = record.time;
  item.type = record.type;
  item.groupId = record.groupId.c_str();
  item.sha256 = record.sha256.c_str();
  return item;
}

// An empty Block yields nullptr and is freed here, so nothing is registered for it. Otherwise the
// views are built only after names and records are complete, since growing those vectors later
// could move the strings the views point at.
QuarantineModuleItem* Hand(std::unique_ptr<Block> block) {
  if (block->names.empty()) return nullptr;
  for (std::size_t i = 0; i < block->names.size(); ++i) block->items.push_back(View(block->names[i], block->records[i]));
  QuarantineModuleItem* items = block->items.data();
  std::lock_guard guard(g_blocksLock);
  g_blocks[items] = std::move(block);
  return items;
}

// The fixed data folder for config.json and journal.jsonl; when the conversion fails the path is
// empty, so those names resolve relative to the working directory.
fs::path DataHost() { return Host("C:\\ProgramData\\Quarantine").value_or(fs::path()); }

}  // namespace

// Read afresh on every call: a config such as {"status": {"SomeExport": 5}} forces 5 for that
// export, while a missing file, a missing entry or a non-unsigned value gives nullopt.
std::optional<QuarantineStatus> ForcedStatus(const char* exportName) {
  Json::Value config;
  if (Platform::ReadMachineJson(DataHost() / "config.json", config) != Platform::MachineFileRead::Read)
    return std::nullopt;
  const Json::Value& status = config["status"][exportName];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

// Appends one compact JSON object per call, holding the call name, its arguments as strings and
// the status; the function-local mutex keeps concurrent lines from interleaving.
void Journal(const char* exportName, const std::vector<std::string>& arguments, QuarantineStatus status) {
  static std::mutex lock;
  Json::Value line;
  line["call"] = exportName;
  line["args"] = Json::Value(Json::arrayValue);
  for (const auto& argument : arguments) line["args"].append(argument);
  line["status"] = status;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::lock_guard guard(lock);
  std::error_code ec;
  const fs::path folder = DataHost();
  // Errors creating the folder are ignored; the append below then writes nothing.
  fs::create_directories(folder, ec);
  std::ofstream(folder / "journal.jsonl", std::ios::app) << Json::writeString(builder, line) << '\n';
}

Store::Store(fs::path folder, const FileOperationsTableV2* table, const QuarantineLogCallbacks& log)
    : m_folder(std::move(folder)), m_table(table), m_log(log) {}

// Converts the Windows folder path, creates the folder and restricts it to its owner before
// constructing the Store.
QuarantineStatus Store::Create(const std::string& folder, const void* fileOperations,
                               const QuarantineLogCallbacks* log, Store*& store) {
  const auto host = Host(folder);
  if (!host) return LastErrorOr(ERROR_INVALID_NAME);
  std::error_code ec;
  fs::create_directories(*host, ec);
  // A path that exists but is not a directory also ends as ERROR_PATH_NOT_FOUND.
  if (ec || !fs::is_directory(*host)) return ERROR_PATH_NOT_FOUND;
  // Permission errors are ignored, so the store still opens on a file system that cannot change
  // modes.
  fs::permissions(*host, fs::perms::owner_all, fs::perm_options::replace, ec);
  // A null log pointer becomes empty callbacks, which makes Log a no-op.
  store = new Store(*host, static_cast<const FileOperationsTableV2*>(fileOperations), log ? *log : QuarantineLogCallbacks{});
  return 0;
}

// Forwards to the host's writer only when one is set, asking the optional isEnabled filter first;
// severity is cast to the host's level type unchanged.
void Store::Log(int severity, const std::string& message) const {
  const auto level = static_cast<::Logging::LogSeverity>(severity);
  if (!m_log.write) return;
  if (m_log.isEnabled && !m_log.isEnabled(m_log.isEnabledContext, level, "quarantine", "Quarantine")) return;
  m_log.write(m_log.writeContext, level, "quarantine", "Quarantine", message.c_str());
}

// The key is made once per folder and never replaced: a key that cannot be
// read back fails every operation rather than orphan the items.
QuarantineStatus Store::Key(std::vector<unsigned char>& key) {
  // The lock covers the whole creation, so threads of this process share one attempt; the O_EXCL
  // open below settles races with other processes.
  std::lock_guard guard(m_lock);
  // Once cached, later calls copy the key without touching the disk.
  if (!m_key.empty()) {
    key = m_key;
    return 0;
  }
  const fs::path path = m_folder / "quarantine.key";
  std::string blob;
  // No readable key file: make 32 random bytes, protect them with DPAPI for the local machine
  // without UI, and try to create the file exclusively.
  if (!ReadWhole(path, blob)) {
    std::array<unsigned char, kKeySize> fresh{};
    if (RAND_bytes(fresh.data(), fresh.size()) != 1) return kInternal;
    DATA_BLOB in{static_cast<DWORD>(fresh.size()), fresh.data()};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"quarantine", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
      return LastErrorOr(kInternal);
    const std::string protectedKey(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    // Another process may have made the key meanwhile: its key wins.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const bool written = ::write(fd, protectedKey.data(), protectedKey.size()) ==
                           static_cast<ssize_t>(protectedKey.size());
      ::close(fd);
      // A short write would leave a partial blob that could never be unprotected, so the file is
      // removed and the call fails.
      if (!written) {
        fs::remove(path);
        return ERROR_WRITE_FAULT;
      }
    } else if (errno != EEXIST) {
      return ERROR_ACCESS_DENIED;
    }
    // Always rereads the file, so this process uses whatever key the file holds, its own or the
    // other process's.
    if (!ReadWhole(path, blob)) return ERROR_ACCESS_DENIED;
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  // A blob that DPAPI cannot open fails here with the last error, or kInvalidData when none is
  // set.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return LastErrorOr(kInvalidData);
  // Only an exact 32-byte result is kept; the unprotected copy is zeroed before it is freed either
  // way.
  const bool valid = out.cbData == kKeySize;
  if (valid) m_key.assign(out.pbData, out.pbData + out.cbData);
  std::memset(out.pbData, 0, out.cbData);
  LocalFree(out.pbData);
  if (!valid) return kInvalidData;
  key = m_key;
  return 0;
}

namespace Table = Velqa::FileOperations;

// Looks up one table entry: nullptr when there is no table, else the entry's function cast to the
// expected signature, with its context returned through context. Callers answer a null function
// with kNoTable.
template <typename Function>
static Function Entry(const FileOperationsTableV2* table, Table::FileOperationEntry entry, void*& context) {
  if (!table) return nullptr;
  context = table->entries[entry].context;
  return reinterpret_cast<Function>(table->entries[entry].function);
}

QuarantineStatus Store::Open(const std::string& path, File& file, std::uint32_t mode, std::uint32_t disposition,
                             std::uint32_t share) {
  void* context = nullptr;
  auto open = Entry<Table::Functions::Open>(m_table, Table::EntryOpen, context);
  if (!open) return kNoTable;
  std::uint32_t error = 0;
  file = nullptr;
  // Opens with normal attributes and no flags. The handle is cleared before the call and again
  // after a failure, so a failed open leaves null and a later Close does nothing.
  if (open(context, path.c_str(), &file, mode, disposition, share, FileAttributesNormal, FileFlagsNone, &error)) return 0;
  file = nullptr;
  return error ? error : kInternal;
}

// Closes through the table only when both the entry and the handle exist, and always clears the
// handle so a second Close does nothing.
void Store::Close(File& file) {
  void* context = nullptr;
  auto close = Entry<Table::Functions::Close>(m_table, Table::EntryClose, context);
  if (close && file) close(context, &file);
  file = nullptr;
}

QuarantineStatus Store::Read(File file, unsigned char* buffer, std::uint64_t size, std::uint64_t& done) {
  void* context = nullptr;
  auto read = Entry<Table::Functions::ReadWrite>(m_table, Table::EntryRead, context);
  if (!read) return kNoTable;
  std::uint32_t error = 0;
  done = 0;
  // A success that reports more bytes than asked counts as an internal error; success with done of
  // 0 is what Add treats as end of file.
  if (read(context, file, buffer, size, &done, &error)) return done <= size ? 0 : kInternal;
  return error ? error : kInternal;
}

QuarantineStatus Store::Write(File file, const unsigned char* buffer, std::uint64_t size) {
  void* context = nullptr;
  auto write = Entry<Table::Functions::ReadWrite>(m_table, Table::EntryWrite, context);
  if (!write) return kNoTable;
  // Loops until every byte is accepted: 100000 bytes taken as 65536 then 34464 succeed in two
  // calls. A zero or oversized count stops with ERROR_WRITE_FAULT instead of looping forever or
  // running past the buffer.
  while (size > 0) {
    std::uint32_t error = 0;
    std::uint64_t done = 0;
    if (!write(context, file, const_cast<unsigned char*>(buffer), size, &done, &error)) return error ? error : kInternal;
    if (done == 0 || done > size) return ERROR_WRITE_FAULT;
    buffer += done;
    size -= done;
  }
  return 0;
}

// Removes the file behind an open handle; callers here still close the handle afterwards.
QuarantineStatus Store::RemoveFile(File file) {
  void* context = nullptr;
  auto remove = Entry<Table::Functions::Remove>(m_table, Table::EntryRemove, context);
  if (!remove) return kNoTable;
  std::uint32_t error = 0;
  return remove(context, file, &error, 0) ? 0 : (error ? error : kInternal);
}

QuarantineStatus Store::Rewind(File file) {
  void* context = nullptr;
  auto seek = Entry<Table::Functions::Seek>(m_table, Table::EntrySeek, context);
  if (!seek) return kNoTable;
  std::uint32_t error = 0;
  // Seeks to offset 0 with origin 0, so a context the caller has already read from is copied from
  // its start.
  return seek(context, file, 0, 0, &error) ? 0 : (error ? error : kInternal);
}

// Streams the source into name.tmp, then renames it to name.qua and writes name.json; any failure
// before that removes the temporary file and returns the first error.
QuarantineStatus Store::Add(const std::string& groupId, const std::string& originalPath, File file,
                            const std::string& malware, std::uint8_t type, const std::string& engineVersion,
                            const std::string& vdfVersion) {
  std::vector<unsigned char> key;
  if (const auto status = Key(key)) return status;
  std::array<unsigned char, 16> nameBytes{};
  std::array<unsigned char, kIvSize> iv{};
  // Every item draws its own random name and IV.
  if (RAND_bytes(nameBytes.data(), nameBytes.size()) != 1 || RAND_bytes(iv.data(), iv.size()) != 1) return kInternal;
  const std::string name = Hex(nameBytes.data(), nameBytes.size());
  const fs::path temporary = m_folder / (name + ".tmp");

  Cipher cipher(EVP_CIPHER_CTX_new());
  Digest digest(EVP_MD_CTX_new());
  int length = 0;
  // Sets the 12-byte IV length before the key and IV, then feeds the item name as additional
  // authenticated data (null output). This ties the ciphertext to its name: RestoreTo must supply
  // the same name or the tag check fails.
  if (!cipher || !digest || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1 ||
      EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return kInternal;

  QuarantineStatus status = 0;
  {
    // The stream is scoped so it is closed before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    std::error_code ec;
    // Owner read and write only; a failure to set them is ignored.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out.write(kMagic, sizeof kMagic);
    out.write(reinterpret_cast<const char*>(iv.data()), iv.size());
    std::vector<unsigned char> plain(kChunk);
    // GCM output matches input length, so kChunk bytes always fit; the spare 32 bytes are
    // headroom.
    std::vector<unsigned char> sealed(kChunk + 32);
    for (;;) {
      std::uint64_t done = 0;
      // Stops at the first read error or at a zero-byte read, which marks the end of the source;
      // an empty source still yields an item holding only magic, IV and tag.
      if ((status = Read(file, plain.data(), plain.size(), done)) || done == 0) break;
      // The SHA-256 covers the plaintext, so RestoreTo can check the decrypted bytes against the
      // record.
      if (EVP_DigestUpdate(digest.get(), plain.data(), done) != 1 ||
          EVP_EncryptUpdate(cipher.get(), sealed.data(), &length, plain.data(), static_cast<int>(done)) != 1) {
        status = kInternal;
        break;
      }
      out.write(reinterpret_cast<const char*>(sealed.data()), length);
    }
    std::array<unsigned char, kTagSize> tag{};
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hashLength = 0;
    // Finishes the cipher, reads the 16-byte tag and finishes the hash; any OpenSSL failure here
    // turns into kInternal.
    if (!status && (EVP_EncryptFinal_ex(cipher.get(), sealed.data(), &length) != 1 ||
                    EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1 ||
                    EVP_DigestFinal_ex(digest.get(), hash.data(), &hashLength) != 1))
      status = kInternal;
    if (!status) {
      out.write(reinterpret_cast<const char*>(sealed.data()), length);
      out.write(reinterpret_cast<const char*>(tag.data()), tag.size());
      out.close();
      // A failure in any earlier write surfaces here, because the stream's failbit stays set.
      if (!out) status = ERROR_WRITE_FAULT;
    }
    if (!status) {
      // time is std::time at sealing; sha256 is the plaintext hash in lower-case hex.
      ItemRecord record{originalPath, malware, groupId, OsText(), engineVersion, vdfVersion,
                        static_cast<std::int64_t>(std::time(nullptr)), type, Hex(hash.data(), hashLength)};
      // The metadata file last: an item exists once both files are in place.
      fs::rename(temporary, m_folder / (name + ".qua"), ec);
      // If the rename or the metadata write fails, the .qua is removed too, so no half item is
      // left.
      if (ec || !Platform::WriteMachineFile(m_folder / (name + ".json"), FormatItemRecord(record))) {
        fs::remove(m_folder / (name + ".qua"), ec);
        status = ERROR_WRITE_FAULT;
      } else {
        Log(1, "Item " + name + " added");
        // The callback is copied under m_lock and called outside it, so a callback that calls
        // OnItemAdded or removes an item does not block on the non-recursive mutex.
        QuarantineCallback added;
        {
          std::lock_guard guard(m_lock);
          added = m_added;
        }
        // The view borrows name and record, so it is valid only during the callback.
        const QuarantineModuleItem item = View(name, record);
        if (added.function) added.function(added.context, &item);
        return 0;
      }
    }
  }
  // Reached on every failure; after a successful rename the temporary name no longer exists and
  // this removal does nothing.
  std::error_code ec;
  fs::remove(temporary, ec);
  return status;
}

// Opens the named file read-only, existing only and sharing reads, then closes it whatever Add
// answers.
QuarantineStatus Store::Copy(const std::string& groupId, const std::string& path, const std::string& malware,
                             std::uint8_t type, const std::string& engineVersion, const std::string& vdfVersion) {
  File file = nullptr;
  if (const auto status = Open(path, file, OpenModeRead, OpenFlagsOpenExisting, ShareModeRead)) return status;
  const QuarantineStatus status = Add(groupId, path, file, malware, type, engineVersion, vdfVersion);
  Close(file);
  return status;
}

QuarantineStatus Store::CopyFromContext(const std::string& groupId, File file, const std::string& malware,
                                        std::uint8_t type, const std::string& engineVersion,
                                        const std::string& vdfVersion) {
  // A null context is refused; its path, when present, is taken by its length and becomes the
  // record's original path, otherwise an empty one.
  if (!file) return ERROR_INVALID_PARAMETER;
  const std::string path = file->path ? std::string(file->path, file->pathLength) : std::string();
  // Rewinds first, so the whole file is sealed even if the caller has read part of it.
  if (const auto status = Rewind(file)) return status;
  return Add(groupId, path, file, malware, type, engineVersion, vdfVersion);
}

// Seals the file at currentPath under originalPath, with no group, type 0 and empty versions. Only
// after that succeeds is the file reopened with full access and removed, so a failed add leaves it
// untouched.
QuarantineStatus Store::Migrate(const std::string& originalPath, const std::string& currentPath,
                                const std::string& malware) {
  File file = nullptr;
  if (const auto status = Open(currentPath, file, OpenModeRead, OpenFlagsOpenExisting, ShareModeRead)) return status;
  QuarantineStatus status = Add("", originalPath, file, malware, 0, "", "");
  Close(file);
  if (status) return status;
  if ((status = Open(currentPath, file, OpenModeAll, OpenFlagsOpenExisting, ShareModeAll))) return status;
  status = RemoveFile(file);
  Close(file);
  return status;
}

// Names failing IsItemName are refused before any path is built; an item counts only when both its
// .json and .qua exist and the record parses.
std::optional<ItemRecord> Store::ReadRecord(const std::string& name) const {
  if (!IsItemName(name)) return std::nullopt;
  std::string text;
  if (!ReadWhole(m_folder / (name + ".json"), text) || !fs::exists(m_folder / (name + ".qua"))) return std::nullopt;
  return ParseItemRecord(text);
}

// Lists the stems of .json files that pass IsItemName, sorted; an iteration error ends the listing
// with what was found so far. The .qua is checked later by ReadRecord.
std::vector<std::string> Store::Names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".json" && IsItemName(path.stem().string())) names.push_back(path.stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Deleting the .json is what removes the item, so its failure answers kNotFound; the .qua removal
// that follows ignores errors. Both happen under m_lock, while logging and the callback run after
// it is released.
QuarantineStatus Store::Remove(const std::string& name) {
  std::error_code ec;
  {
    std::lock_guard guard(m_lock);
    if (!fs::remove(m_folder / (name + ".json"), ec)) return kNotFound;
    fs::remove(m_folder / (name + ".qua"), ec);
  }
  Log(1, "Item " + name + " removed");
  QuarantineCallback removed;
  {
    std::lock_guard guard(m_lock);
    removed = m_removed;
  }
  if (removed.function) removed.function(removed.context, name.c_str());
  return 0;
}

// Verifies before writing anything: the magic, the GCM tag bound to the item name and the SHA-256
// recorded by Add must all match, or kInvalidData is returned.
QuarantineStatus Store::RestoreTo(const std::string& name, const std::optional<std::string>& destination) {
  const auto record = ReadRecord(name);
  if (!record) return kNotFound;
  std::vector<unsigned char> key;
  if (const auto status = Key(key)) return status;
  std::string sealed;
  if (!ReadWhole(m_folder / (name + ".qua"), sealed)) return kNotFound;
  if (sealed.size() < sizeof kMagic + kIvSize + kTagSize || sealed.compare(0, sizeof kMagic, kMagic, sizeof kMagic))
    return kInvalidData;
  const auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  const unsigned char* iv = bytes + sizeof kMagic;
  const unsigned char* body = iv + kIvSize;
  const std::size_t bodySize = sealed.size() - sizeof kMagic - kIvSize - kTagSize;
  // The tag is the last 16 bytes and bodySize counts only ciphertext: a 1000-byte file gives 1000
  // - 4 - 12 - 16 = 968.
  std::vector<unsigned char> tag(body + bodySize, body + bodySize + kTagSize);
  // The plaintext is no longer than the ciphertext; the extra 16 bytes are headroom.
  std::vector<unsigned char> plain(bodySize + 16);
  Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  std::size_t total = 0;
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1)
    return kInternal;
  // Chunked: a quarantined file may be larger than one int counts.
  for (std::size_t offset = 0; offset < bodySize; offset += kChunk) {
    const int size = static_cast<int>(std::min(kChunk, bodySize - offset));
    if (EVP_DecryptUpdate(cipher.get(), plain.data() + total, &length, body + offset, size) != 1) return kInvalidData;
    total += static_cast<std::size_t>(length);
  }
  // The tag must be set before the final call, which is where authentication fails for a wrong
  // key, a wrong name or a damaged file.
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + total, &length) != 1)
    return kInvalidData;
  total += static_cast<std::size_t>(length);
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int hashLength = 0;
  // Hashes the decrypted bytes and compares the hex with the string in the record.
  if (EVP_Digest(plain.data(), total, hash.data(), &hashLength, EVP_sha256(), nullptr) != 1 ||
      Hex(hash.data(), hashLength) != record->sha256)
    return kInvalidData;

  // Without a destination, the item returns to the path recorded when it was added.
  const std::string target = destination.value_or(record->originalPath);
  // Folders are made only when the last separator comes after the first character: for
  // "C:\a\b.txt" that is "C:\a".
  const auto separator = target.find_last_of("\\/");
  // Missing folders are made without following a link; the open that follows
  // refuses what this could not make.
  if (separator != std::string::npos && separator > 0)
    Platform::CreateFoldersNoFollowW(Platform::FromUtf8(target.substr(0, separator)).c_str());
  File file = nullptr;
  // Opens through the table with the create-new disposition and no sharing; an open failure
  // returns its status and the item stays.
  if (const auto status = Open(target, file, OpenModeWrite, OpenFlagsCreateNew, ShareModeNone)) return status;
  // A failed write removes the partial target through its handle before closing it; the item stays
  // in the quarantine.
  if (const auto status = Write(file, plain.data(), total)) {
    RemoveFile(file);
    Close(file);
    return status;
  }
  Close(file);
  // The restored item leaves the quarantine.
  Remove(name);
  // The status of the removal is not returned, because the restore itself has completed.
  return 0;
}

// Unlike Remove alone, this first requires a valid name whose record and sealed file both exist.
QuarantineStatus Store::Delete(const std::string& name) {
  if (!ReadRecord(name)) return kNotFound;
  return Remove(name);
}

// Restores or removes every item of the group and continues past failures, returning the first
// nonzero status. Items without a readable record are skipped, and an empty groupId matches items
// added by Migrate.
QuarantineStatus Store::ForGroup(const std::string& groupId, bool restore) {
  QuarantineStatus result = 0;
  for (const auto& name : Names()) {
    const auto record = ReadRecord(name);
    if (!record || record->groupId != groupId) continue;
    const QuarantineStatus status = restore ? RestoreTo(name, std::nullopt) : Remove(name);
    if (status && !result) result = status;
  }
  return result;
}

QuarantineStatus Store::GetItems(QuarantineModuleItem** items, std::uint32_t* count,
                                 QuarantineReleaseFunction* release) {
  // All three out-pointers are required; with no items the count is 0 and the array pointer is
  // null.
  if (!items || !count || !release) return ERROR_INVALID_PARAMETER;
  auto block = std::make_unique<Block>();
  for (const auto& name : Names())
    if (auto record = ReadRecord(name)) {
      block->names.push_back(name);
      block->records.push_back(std::move(*record));
    }
  *count = static_cast<std::uint32_t>(block->names.size());
  *items = Hand(std::move(block));
  *release = &Store::Release;
  return 0;
}

QuarantineStatus Store::GetItem(const std::string& name, QuarantineModuleItem** item,
                                QuarantineReleaseFunction* release) {
  // The release function and a null item are set before the lookup, so an unknown name answers 0
  // with a null item rather than an error.
  if (!item || !release) return ERROR_INVALID_PARAMETER;
  *item = nullptr;
  *release = &Store::Release;
  auto record = ReadRecord(name);
  if (!record) return 0;
  auto block = std::make_unique<Block>();
  block->names.push_back(name);
  block->records.push_back(std::move(*record));
  *item = Hand(std::move(block));
  return 0;
}

// The Block is moved out under the lock and freed after the guard releases it, since locals are
// destroyed in reverse order; an address never handed out, or already released, finds nothing.
void Store::Release(QuarantineModuleItem* items) {
  std::unique_ptr<Block> block;
  std::lock_guard guard(g_blocksLock);
  if (auto it = g_blocks.find(items); it != g_blocks.end()) {
    block = std::move(it->second);
    g_blocks.erase(it);
  }
}

// Replaces the single added callback; an Add that has already copied it still calls the previous
// one.
void Store::OnItemAdded(const QuarantineCallback& callback) {
  std::lock_guard guard(m_lock);
  m_added = callback;
}

// Replaces the single removed callback, which Remove reads after deleting the files.
void Store::OnItemRemoved(const QuarantineCallback& callback) {
  std::lock_guard guard(m_lock);
  m_removed = callback;
}

}  // namespace QuarantineStandin
