/*
 * Keeps a JSON settings document in a file that several processes share. The key accessors take a
 * named mutex before they touch the file. Reads go through Read, which calls Load to re-read the
 * file only when its size and write time show a change, and then looks up one key in the cached
 * m_document. Writes go through Write or SetOrThrow: they force a re-read, change a copy of the
 * document and hand it to Store, which writes a temporary file, renames it over the original and
 * stamps a precise write time that later Loads compare with m_lastReadTime. A file that failed
 * every read attempt is remembered in m_damaged and is not parsed again until its size or write
 * time changes.
 */
#include "common/json_storage.h"

#include <json/reader.h>
#include <json/writer.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/checked_math.h"
#include "common/data_folders.h"
#include "common/logging.h"
#include "platform/core/clock.h"
#include "platform/core/file_stamp.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/ipc/mutex.h"

namespace Velqa {
namespace {

const Logging::Logger g_logger("Tarvex");

constexpr DWORD kMutexTimeoutMs = 20000;
// With the pause below, a read gives up after 20 attempts and 19 pauses of 20 ms, about 380 ms of
// waiting plus the reads themselves.
constexpr int kReadAttempts = 20;
constexpr DWORD kReadPauseMs = 20;
// Seconds to 100 ns ticks: 1 s is 10'000'000 ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Opening with every share mode lets other processes read, write, rename or delete the file while
// this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Wraps a Windows error code in std::system_error with the platform's Win32 category, so callers
// catching std::exception get both the text and the code.
[[noreturn]] void ThrowSystemError(DWORD error, const char* text) {
  throw std::system_error(static_cast<int>(error), Platform::Win32Category(), text);
}

// Closes its handle on destruction; both INVALID_HANDLE_VALUE (the failure value of CreateFileW)
// and null count as no handle.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : m_handle(handle) {}
  ~FileHandle() {
    if (Valid()) CloseHandle(m_handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

// Current UTC time in 100 ns ticks from the precise clock; Store stamps the file with it.
std::int64_t PreciseSystemTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<std::int64_t>(Platform::TicksFromFileTime(now));
}

// Reads in 16 KiB chunks until ReadFile reports zero bytes, which is the end of the file; any open
// or read failure throws std::system_error.
std::string ReadWholeFile(const std::wstring& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (!file.Valid()) ThrowSystemError(GetLastError(), "Can't open the settings file");
  std::string text;
  char chunk[16384];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.Get(), chunk, sizeof chunk, &read, nullptr))
      ThrowSystemError(GetLastError(), "Can't read the settings file");
    if (read == 0) return text;
    text.append(chunk, read);
  }
}

void WriteWholeFile(const std::wstring& path, const std::string& text) {
  // No sharing and CREATE_ALWAYS: an existing file is truncated, and no one else can open it
  // during the write.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) ThrowSystemError(GetLastError(), "Can't create the settings file");
  for (std::size_t done = 0; done < text.size();) {
    // WriteFile takes a DWORD count, so each call writes at most 1 GiB; a 3 GiB text takes three
    // calls, and a short write loops on with the remainder.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.Get(), text.data() + done, chunk, &written, nullptr))
      ThrowSystemError(GetLastError(), "Can't write the settings file");
    done += written;
  }
  // The data reaches the disk before Store renames the file over the original.
  if (!FlushFileBuffers(file.Get())) ThrowSystemError(GetLastError(), "Can't flush the settings file");
}

// Time values are stored as the decimal count of 100 ns ticks since 1970.
Json::Value TimeToJson(const DateTime& value) {
  // Example: 2 seconds become the string "20000000"; seconds beyond about 922,337,203,685 overflow
  // the int64 ticks, and Set(DateTime) logs that failure.
  return std::to_string(CheckedMultiply<std::int64_t>(value.seconds, kTicksPerSecond));
}

DateTime TimeFromJson(const Json::Value& value) {
  DateTime result;
  // Ticks are cut to whole seconds: "15000000" gives 1, and text that is no number gives 0 from
  // strtoll.
  if (value.isString())
    result.seconds = std::strtoll(value.asCString(), nullptr, 10) / kTicksPerSecond;
  else
    result.seconds = value.asUInt();
  return result;
}

}  // namespace

std::wstring JsonMutexName(const std::wstring& modulePath) {
  std::wstring name;
  // Example: C:\Tools\App.exe gives "ctoolsappexe" followed by the GUID; digits, separators and
  // all other characters are dropped, so paths that differ only in them share one mutex.
  for (wchar_t c : modulePath) {
    const auto lower = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (lower >= L'a' && lower <= L'z') name += lower;
  }
  return name + L"{95583B5F-C5D3-4367-A417-1AF66B78536C}";
}

JsonStorage::MutexHolder::~MutexHolder() {
  // A holder from a time-out, or one that was moved from, holds null and releases nothing.
  if (m_owned) ReleaseMutex(m_owned);
}

JsonStorage::JsonStorage() {
  HANDLE mutex = nullptr;
  try {
    // With initial owner FALSE, creating the mutex does not take it; a second process with the
    // same name opens the existing mutex.
    mutex = CreateMutexW(nullptr, FALSE, JsonMutexName(GetModulePath(nullptr)).c_str());
  } catch (const std::exception&) {
    // The module path failed; its error is the thread's last error.
  }
  // On failure m_mutex stays empty, and every later access passes a null handle to CatchMutex.
  if (!mutex) {
    Logging::LogWarning(g_logger, "Failed to create json mutex. LastError: {}", GetLastError());
    return;
  }
  // The deleter closes the handle when the last storage copy that shares it goes away.
  m_mutex.reset(mutex, [](HANDLE handle) { CloseHandle(handle); });
}

JsonStorage::MutexHolder JsonStorage::CatchMutex(HANDLE mutex) {
  switch (WaitForSingleObject(mutex, kMutexTimeoutMs)) {
    case WAIT_FAILED:
      ThrowSystemError(GetLastError(), "Can't catch json mutex");
    // WAIT_ABANDONED still gives this thread ownership, so the holder keeps the handle and
    // releases it later.
    case WAIT_ABANDONED:
      Logging::LogWarning(g_logger,
                          "State of json mutex is abandoned. Owning thread did not release it before terminating.");
      return MutexHolder(mutex);
    case WAIT_TIMEOUT:
      // The caller goes on without the lock, and nothing is released afterwards.
      return MutexHolder(nullptr);
    default:
      return MutexHolder(mutex);
  }
}

// Converting the path may throw; an empty text keeps the logging callers from throwing.
std::string JsonStorage::PathForLog() const {
  try {
    return PathToUtf8(m_path);
  } catch (const std::exception&) {
    return {};
  }
}

// One query of the file's size and last-write time (links followed). False
// with the Windows error when it cannot be queried.
bool JsonStorage::QueryFile(FileStamp& stamp, DWORD& error) {
  struct stat info {};
  // Fast path: one stat on the already resolved host path, taken only while it is still a regular
  // file; st_size and st_mtim give the stamp.
  if (!m_hostPath.empty() && ::stat(m_hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    stamp = {static_cast<std::uint64_t>(info.st_size),
             static_cast<std::int64_t>(Platform::TicksFromTimespec(info.st_mtim))};
    return true;
  }
  // Not resolved yet, gone or not a plain file: the platform gives the Windows
  // view and error, and the path is resolved again (a file may come back under
  // another case of its name).
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const bool found = GetFileAttributesExW(m_path.c_str(), GetFileExInfoStandard, &data);
  error = found ? ERROR_SUCCESS : GetLastError();
  std::filesystem::path host;
  // The host path is cleared when the file is missing or cannot be mapped, so the next call takes
  // this slower route again.
  m_hostPath = found && Platform::ToHostPath(m_path, host) ? host.native() : std::string();
  if (!found) return false;
  // The 64-bit size is rebuilt from its two 32-bit halves.
  stamp = {(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
           static_cast<std::int64_t>(Platform::TicksFromFileTime(data.ftLastWriteTime))};
  return true;
}

bool JsonStorage::Load(bool force) {
  FileStamp stamp{0, std::numeric_limits<std::int64_t>::min()};  // kept when the query fails: read
  DWORD error = ERROR_SUCCESS;
  if (!QueryFile(stamp, error)) {
    // A missing file is not an error: the cached document stays as it is and nothing is logged.
    if (error == ERROR_FILE_NOT_FOUND) return false;
    Logging::LogWarning(g_logger, "Failed to get file size. Error: {}.", Platform::Win32ErrorText(error));
  } else if (stamp.size == 0) {
    Logging::LogWarning(g_logger, "Failed to load settings. The file is empty!");
    // The empty file is deleted, so later accesses see it as missing instead of warning again.
    DeleteFileW(m_path.c_str());
    return false;
  }
  // Without force, a file last written before the last good read is already in the cache. An equal
  // time is read again, and a zero write time never skips the read.
  if (!force && stamp.written != 0 && stamp.written < m_lastReadTime) return false;
  // A damaged file failed all its attempts once; it is read again only when
  // it changed (a writer replacing it changes its size or write time).
  if (error == ERROR_SUCCESS && m_damaged == stamp) return false;
  // From the clock file times come from: a write after this read gets a time
  // no earlier, while a precise reading can run ahead of that coarse clock.
  const std::int64_t now = static_cast<std::int64_t>(Platform::TicksFromTimespec(Platform::FileTimeClock()));
  Json::Value document;
  // Cleared before the read begins, so LastLoadFailed reports only on this attempt.
  m_lastLoadFailed = false;
  if (ReadFile(document)) {
    // Only a complete parse replaces the cache; after a failure the previous document stays in
    // use.
    m_document = std::move(document);
    m_lastReadTime = now;
    m_damaged.reset();
    return true;
  }
  m_lastLoadFailed = true;
  // The stamp is recorded only when the query succeeded; otherwise it holds no real size or time.
  if (error == ERROR_SUCCESS) m_damaged = stamp;
  return false;
}

bool JsonStorage::ReadFile(Json::Value& document) {
  std::string error;
  // Each attempt opens, reads and parses afresh, and an open, read or parse failure is retried
  // after a pause; only the last failure's text is kept for the warning.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) Sleep(kReadPauseMs);
    try {
      const std::string text = ReadWholeFile(m_path);
      Json::CharReaderBuilder builder;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors))
        throw std::runtime_error(errors);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  Logging::LogWarning(g_logger, "Failed to load data from {}. Error: {}, LastError: {}", PathForLog(), error,
                      GetLastError());
  return false;
}

// The new content goes to a temporary file beside the original and replaces
// it by a rename, so a writer that dies half-way never leaves a cut file. The
// temporary file is flushed before the rename; the write time set afterwards
// (after the rename, so that no reader's read time passes it unseen) needs no
// flush of its own: a time lost in a crash is an older one, which readers of a
// new process read anyway.
void JsonStorage::Store(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, document);
  // Thread ids are unique among the running threads of the system, so two concurrent writers never
  // share a temporary name, e.g. AppSettings.json.4212.tmp.
  const std::wstring temporary = m_path + L"." + std::to_wstring(GetCurrentThreadId()) + L".tmp";
  try {
    WriteWholeFile(temporary, text);
    if (!MoveFileExW(temporary.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING))
      ThrowSystemError(GetLastError(), "Can't replace the settings file");
  } catch (...) {
    DeleteFileW(temporary.c_str());
    throw;
  }

  // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, and only the last-write time is changed.
  FileHandle file(CreateFileW(m_path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  const FILETIME now = Platform::FileTimeFromTicks(static_cast<ULONGLONG>(PreciseSystemTime()));
  // This failure is only logged, because the new content is already in place.
  if (!file.Valid() || !SetFileTime(file.Get(), nullptr, nullptr, &now)) {
    const DWORD error = GetLastError();
    Logging::LogWarning(g_logger, "Store data: could not update last write time. Error {}, code: {}",
                        Platform::Win32ErrorText(error), error);
  }
}

template <typename Convert>
auto JsonStorage::Read(const std::string& key, Convert convert) -> decltype(convert(Json::Value())) {
  // The local copy of the shared handle keeps it open until the holder below releases it, even if
  // this object's m_mutex is replaced meanwhile.
  const auto mutex = m_mutex;
  const auto holder = CatchMutex(mutex.get());
  // The result is not needed: a read uses whatever document is cached, which after a failed load
  // is the previous one.
  Load(false);
  try {
    // One look-up; like isMember it refuses a document that is not an object.
    const Json::Value* value = std::as_const(m_document).find(key.data(), key.data() + key.size());
    if (!value) return std::nullopt;
    // Conversion errors land in the catch below and give nullopt, which the Get overloads turn
    // into their default.
    return convert(*value);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_logger, "Failed to load data from {}. Error: {}, LastError: {}", PathForLog(), e.what(),
                        GetLastError());
    return std::nullopt;
  }
}

void JsonStorage::Write(const std::string& key, Json::Value value, NonObject nonObject) {
  const auto mutex = m_mutex;
  const auto holder = CatchMutex(mutex.get());
  // The forced load applies the change to the latest file content rather than the cache; read
  // tells whether that content was just read.
  const bool read = Load(true);
  try {
    // The cache takes the change only once the file holds it.
    Json::Value document = m_document;
    // With ReplaceByNull, a root such as an array or a string is dropped with its content to make
    // room for the new object. With Keep, it goes to the assignment as it is, and any exception
    // from there is logged below.
    if (nonObject == NonObject::ReplaceByNull && !document.isNull() && !document.isObject())
      document = Json::Value();
    document[key] = std::move(value);
    // A file just read that already holds the value stays as it is.
    if (read && document == m_document) return;
    Store(document);
    m_document = std::move(document);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_logger, "Store data: can't save value, file seems to be damaged. Error {}, code: {}",
                        e.what(), GetLastError());
  }
}

bool JsonStorage::ReadElements(const std::string& key,
                               const std::function<void(const Json::Value& element)>& read) {
  // The loop visits an array's elements or an object's member values; an exception from read is
  // caught in Read and turns the result into false.
  return Read(key, [&](const Json::Value& v) -> std::optional<bool> {
           for (const auto& element : v) read(element);
           return true;
         }).value_or(false);
}

void JsonStorage::SetOrThrow(const std::string& key, const Json::Value& value) {
  const auto mutex = m_mutex;
  const auto holder = CatchMutex(mutex.get());
  Load(true);
  Json::Value document = m_document;
  // Nothing here catches: a failed wait, a failed store or this check reaches the caller, and the
  // cache changes only after Store succeeds.
  if (!document.isNull() && !document.isObject()) throw std::runtime_error("The settings file holds no JSON object");
  document[key] = value;
  Store(document);
  m_document = std::move(document);
}

std::string JsonStorage::Get(const std::string& key, const std::string& defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<std::string> {
           // Arrays and objects give the default silently; other values that are not strings
           // (null, numbers, booleans) throw, are logged, and give the default.
           if (!v.isConvertibleTo(Json::stringValue)) return std::nullopt;
           if (!v.isString()) throw std::runtime_error("Value is not a string");
           return v.asString();
         }).value_or(defaultValue);
}

std::string JsonStorage::Get(const std::string& key, const char* defaultValue) {
  // A null pointer is taken as an empty default.
  return Get(key, std::string(defaultValue ? defaultValue : ""));
}

std::uint64_t JsonStorage::Get(const std::string& key, std::uint64_t defaultValue) {
  // asUInt64 throws for values it cannot convert, such as negative numbers or text; Read logs that
  // and the default is returned.
  return Read(key, [](const Json::Value& v) -> std::optional<std::uint64_t> { return v.asUInt64(); })
      .value_or(defaultValue);
}

std::uint32_t JsonStorage::Get(const std::string& key, std::uint32_t defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<std::uint32_t> { return v.asUInt(); })
      .value_or(defaultValue);
}

std::int32_t JsonStorage::Get(const std::string& key, std::int32_t defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<std::int32_t> {
           // isConvertibleTo also checks the range: 3000000000 gives the default silently, with no
           // warning.
           if (!v.isConvertibleTo(Json::intValue)) return std::nullopt;
           return v.asInt();
         }).value_or(defaultValue);
}

bool JsonStorage::Get(const std::string& key, bool defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<bool> {
           if (!v.isConvertibleTo(Json::booleanValue)) return std::nullopt;
           return v.asBool();
         }).value_or(defaultValue);
}

Json::Value JsonStorage::Get(const std::string& key, const Json::Value& defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<Json::Value> { return v; }).value_or(defaultValue);
}

std::vector<Json::Value> JsonStorage::Get(const std::string& key, const std::vector<Json::Value>& defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<std::vector<Json::Value>> {
           // Iterating a Json::Value yields an array's elements or an object's member values, and
           // nothing for a scalar.
           return std::vector<Json::Value>(v.begin(), v.end());
         }).value_or(defaultValue);
}

std::vector<std::string> JsonStorage::Get(const std::string& key, const std::vector<std::string>& defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<std::vector<std::string>> {
           std::vector<std::string> list;
           // A single element that asString cannot convert, such as a nested array, makes the
           // whole result the default.
           for (const auto& element : v) list.push_back(element.asString());
           return list;
         }).value_or(defaultValue);
}

DateTime JsonStorage::Get(const std::string& key, const DateTime& defaultValue) {
  return Read(key, [](const Json::Value& v) -> std::optional<DateTime> { return TimeFromJson(v); })
      .value_or(defaultValue);
}

void JsonStorage::Set(const std::string& key, const std::string& value) {
  Write(key, value, NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, const char* value) {
  // A null pointer stores an empty string.
  Set(key, std::string(value ? value : ""));
}

void JsonStorage::Set(const std::string& key, std::uint64_t value) {
  Write(key, Json::Value(static_cast<Json::UInt64>(value)), NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, std::uint32_t value) {
  Write(key, Json::Value(static_cast<Json::UInt>(value)), NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, std::int32_t value) {
  Write(key, Json::Value(static_cast<Json::Int>(value)), NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, std::int64_t value) {
  Write(key, Json::Value(static_cast<Json::Int64>(value)), NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, bool value) { Write(key, Json::Value(value), NonObject::ReplaceByNull); }

void JsonStorage::Set(const std::string& key, const Json::Value& value) {
  Write(key, value, NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, const DateTime& value) {
  // The conversion may overflow: like any failure of a write, it is logged.
  Json::Value json;
  try {
    json = TimeToJson(value);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_logger, "Store data: can't save value, file seems to be damaged. Error {}, code: {}",
                        e.what(), GetLastError());
    return;
  }
  Write(key, std::move(json), NonObject::ReplaceByNull);
}

void JsonStorage::Set(const std::string& key, const std::vector<Json::Value>& value) {
  Json::Value array(Json::arrayValue);
  for (const auto& element : value) array.append(element);
  // Keep: storing a list does not wipe a root that is neither null nor an object, unlike the
  // scalar setters.
  Write(key, std::move(array), NonObject::Keep);
}

void JsonStorage::SetStringList(const std::string& key, const std::vector<std::string>& value) {
  Json::Value array(Json::arrayValue);
  for (const auto& element : value) array.append(element);
  Write(key, std::move(array), NonObject::Keep);
}

bool JsonStorage::Remove(const std::string& key) {
  const auto mutex = m_mutex;
  const auto holder = CatchMutex(mutex.get());
  const bool read = Load(true);
  try {
    Json::Value document = m_document;
    // The library's one-argument form cuts the key at a NUL; keep it for what is not an object,
    // which it refuses.
    if (document.isObject())
      document.removeMember(key.data(), key.data() + key.size(), nullptr);
    else
      document.removeMember(key);
    // Nothing changed, e.g. the key was absent, so there is no store and the answer comes from the
    // cache.
    if (read && document == m_document) return m_document.isMember(key);
    Store(document);
    m_document = std::move(document);
    // After a successful removal from an object this is false.
    return m_document.isMember(key);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_logger, "Failed to load data from {}. Error: {}, LastError: {}", PathForLog(), e.what(),
                        GetLastError());
    return false;
  }
}

bool JsonStorage::HasKey(const std::string& key) {
  return Read(key, [](const Json::Value&) -> std::optional<bool> { return true; }).value_or(false);
}

std::vector<std::string> JsonStorage::GetKeys() {
  const auto mutex = m_mutex;
  const auto holder = CatchMutex(mutex.get());
  // Not forced: the keys come from the cache when the file has not changed since the last good
  // read.
  Load(false);
  try {
    // A null root gives no names; any other root that is not an object throws, and the exception
    // is logged.
    return m_document.getMemberNames();
  } catch (const std::exception& e) {
    Logging::LogWarning(g_logger, "Failed to load data from {}. Error: {}, LastError: {}", PathForLog(), e.what(),
                        GetLastError());
    return {};
  }
}

void FlushFile(const std::wstring& path) {
  // FlushFileBuffers needs GENERIC_WRITE on the handle; sharing only reading makes the open fail
  // while another handle has the file open for writing.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    Logging::LogWarning(g_logger, "Could not open handle for flushing file {}. Error {}", path, GetLastError());
    return;
  }
  if (!FlushFileBuffers(file.Get()))
    Logging::LogWarning(g_logger, "Could not flush file  {}. Error {}", path, GetLastError());
}

JsonStorage& GetConfigStorage() {
  // Built once, on the first call, with the thread-safe start of a function-local static; the copy
  // out of the lambda shares its mutex handle.
  static JsonStorage storage = [] {
    JsonStorage created;
    created.SetFilePath(GetModuleDirectory(nullptr) + L"Tarvex.json");
    return created;
  }();
  return storage;
}

JsonStorage& GetAppSettingsStorage() {
  static JsonStorage storage = [] {
    const std::wstring path = JoinPath(GetDataDirectory(L"settings"), L"AppSettings.json");
    JsonStorage created;
    created.SetFilePath(path);
    return created;
  }();
  return storage;
}

}  // namespace Velqa
