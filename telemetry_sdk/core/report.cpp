/*
 * Keeps one telemetry report as a folder, named by the report's GUID, under the working directory.
 * The manifest is stored as encrypted JSON in a state file, and that file's name (data, data.dat,
 * data.sync or data.del) is the report's state. A file, memory or archive-source addition takes
 * the library's local mutex and then the report's own mutex. It copies the content through a
 * FileParser pipeline into the next numbered encrypted file, records it in the manifest and saves
 * the manifest. manifest.index names each new file and advances only after a successful write.
 * Prepare later rewrites submissions still marked for anonymisation and assembles each archive
 * from its entries; MakeReady renames the state file; Destroy deletes the folder.
 */
#include "telemetry_sdk/core/report.h"

#include <chrono>
#include <exception>
#include <memory>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/find_file.h"
#include "platform/ipc/mutex.h"
#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/file_parser.h"
#include "telemetry_sdk/filters/path_anonymization.h"

namespace Velqa::Telemetry {
namespace {

// EncryptBuffer hands the plain bytes to WriteBlock in pieces of this size.
constexpr std::size_t kEncryptPiece = 10240;

// Whole milliseconds divided by 1000, so 1534 ms elapsed gives 1.534.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ms.count()) / 1000;
}

// A tick of 0 means no copy has started, and it logs as 0.00s rather than seconds since boot.
double SecondsSinceTick(std::uint64_t tick) {
  return tick == 0 ? 0.0 : static_cast<double>(GetTickCount64() - tick) / 1000;
}

// A timeout of 0 means no deadline at all. Otherwise the result is an absolute tick count: 5000 ms
// at tick 100000 gives 105000.
std::uint64_t DeadlineAfter(std::uint32_t timeout) {
  return timeout == 0 ? kNoDeadline : GetTickCount64() + timeout;
}

// False both for a missing path and for a directory, so additions accept only existing regular
// files.
bool PathIsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Everything after the last backslash. A path without one is returned whole, and an empty path
// gives an empty name. Sources are normalised first, so forward slashes need no handling here.
std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Logs read detected encodings; JSON, dumps, executables, archives and generic data are bytes.
std::int32_t ReaderEncoding(std::int32_t type) { return type >= 1 && type <= 6 && type != 3 ? Utf8 : UtfDetect; }
// Types 1 and 3 are always written as Utf8. Every other type keeps the encoding its reader settled
// on.
std::int32_t WriterEncoding(std::int32_t type, std::int32_t readerEncoding) {
  return type == 1 || type == 3 ? Utf8 : readerEncoding;
}

// Only JSON and Logs get an anonymizing filter. For any other type the anonymize flag adds nothing
// to the pipeline.
void AddAnonymizingFilter(FileParser& writer, std::int32_t type) {
  if (type == static_cast<std::int32_t>(DataType::JSON)) writer.AddFilter(FilterKind::AnonymizeJson);
  if (type == static_cast<std::int32_t>(DataType::Logs)) writer.AddFilter(FilterKind::AnonymizeLog);
}

const wchar_t* TrueFalse(bool value) { return value ? L"true" : L"false"; }

// Runs an addition under the library's local mutex once the library is started;
// an exception becomes 53, logged with the operation's name.
template <typename Body>
ErrorCode UnderLibraryMutex(const wchar_t* operation, Body body) {
  // The hold covers both the started check and the body. A library whose started is not 2 returns
  // NotInitialized without running the body.
  Utils::MutexHold library(State().localMutex);
  return Guarded(operation, [&] { return State().started != 2 ? ErrorCode::NotInitialized : body(); });
}

// The line after AddFile or AddData; the name as given, the source path anonymised.
void LogItemAdded(bool file, std::uint16_t logId, ErrorCode result, const char* name, std::int32_t type,
                  double seconds, bool anonymize, std::uint64_t truncate, const wchar_t* sourcePath) {
  // A null source path is logged as empty. The path as the caller gave it is shown, not the
  // normalised one.
  const std::wstring shown = AnonymizePathForLog(sourcePath ? sourcePath : L"");
  // The prefix depends on the result. For example, log id 0x1A with a failed AddFile gives "[e]
  // [Report 001A] AddFile failed with error: ...".
  const std::wstring what =
      result != ErrorCode::Success
          ? Utils::FormatWide(L"[e] [Report %04X] %s failed with error: %S, name: ", unsigned{logId},
                              file ? L"AddFile" : L"AddData", ErrorCodeName(result))
          : Utils::FormatWide(L"[i] [Report %04X] %s name: ", unsigned{logId}, file ? L"Added file" : L"Added data as");
  LogMessage(L"%s%S, type: %S, duration: %.02fs, anonymization: %s, truncate: %zu bytes, source path: %s", what.c_str(),
             name ? name : "", DataTypeName(type), seconds, TrueFalse(anonymize), static_cast<std::size_t>(truncate),
             shown.c_str());
}

}  // namespace

// Any value outside the four named states gives an empty string.
const char* ReportStateName(ReportState state) {
  switch (state) {
    case ReportState::Writable: return "Writable";
    case ReportState::ReadyAsync: return "ReadyAsync";
    case ReportState::ReadySync: return "ReadySync";
    case ReportState::Delete: return "Delete";
  }
  return "";
}

// Each name starts with a backslash so it can be appended straight to the report folder. Writable,
// and any unlisted value, map to plain "\data".
const wchar_t* GetStateFileName(ReportState state) {
  switch (state) {
    case ReportState::ReadyAsync: return L"\\data.dat";
    case ReportState::ReadySync: return L"\\data.sync";
    case ReportState::Delete: return L"\\data.del";
    default: return L"\\data";
  }
}

// Encrypts the buffer in place. An empty buffer still makes one empty piece, so the result is the
// encrypted form of nothing. The writer is closed inside the inner scope, so output is complete
// before the swap.
ErrorCode EncryptBuffer(std::vector<std::uint8_t>& buffer) {
  std::vector<std::uint8_t> output;
  ErrorCode status = ErrorCode::Success;
  {
    FileParser writer(&output, FileParserMode::WriteEncrypted);
    // Ceiling division. 25000 bytes gives (24999 / 10240) + 1 = 3 pieces, of 10240, 10240 and 4520
    // bytes.
    const std::size_t pieces = buffer.empty() ? 1 : (buffer.size() - 1) / kEncryptPiece + 1;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t from = i * kEncryptPiece;
      const std::size_t to = std::min(buffer.size(), from + kEncryptPiece);
      const std::vector<std::uint8_t> piece(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                                            buffer.begin() + static_cast<std::ptrdiff_t>(to));
      writer.WriteBlock(piece, &status);
      if (status != ErrorCode::Success) break;
    }
    const ErrorCode closed = writer.Close();
    // A close error counts only when every block was written, so the first failure is the one
    // returned.
    if (status == ErrorCode::Success) status = closed;
  }
  // On any failure the caller's buffer keeps its plain bytes untouched.
  if (status == ErrorCode::Success) buffer.swap(output);
  return status;
}

// The status starts as DecryptFailed and ends as the reader last set it. A reader that yields no
// block without reporting success leaves the call failed.
ErrorCode DecryptBuffer(std::vector<std::uint8_t>& buffer) {
  std::vector<std::uint8_t> plain;
  ErrorCode status = ErrorCode::DecryptFailed;
  {
    FileParser reader(&buffer, FileParserMode::ReadEncrypted);
    std::vector<std::uint8_t> block;
    while (reader.ReadBlock(block, &status) > 0) plain.insert(plain.end(), block.begin(), block.end());
  }
  // The buffer is replaced by the plain text only on success; otherwise it keeps the encrypted
  // bytes.
  if (status == ErrorCode::Success) buffer.swap(plain);
  return status;
}

// Works on a copy that is passed through the path anonymisation's profile-prefix replacement, so
// the argument is not changed. Used only for log lines.
std::wstring AnonymizePathForLog(const std::wstring& path) {
  std::wstring copy = path;
  PathAnonymization::GetInstance().ReplaceProfilePrefixes(copy);
  return copy;
}

// Each new report gets a fresh id from Utils::GenerateGuid and an unnamed, unowned mutex of its
// own that guards its manifest writes. The creation line is logged only when both category and
// subcategory are non-zero.
TelemetryReport::Impl::Impl(std::int32_t category, std::uint32_t subcategory) {
  manifest.Reset();
  manifest.category = category;
  manifest.subcategory = subcategory;
  id = Utils::GenerateGuid();
  lock = CreateMutexW(nullptr, FALSE, nullptr);
  if (category != 0 && subcategory != 0)
    LogMessage(L"[i] [Report %04X] Created report for %S", unsigned{LogId()},
               GetCategoryName(category, static_cast<std::int32_t>(subcategory)).c_str());
}

TelemetryReport::Impl::~Impl() {
  // The handle may be null if CreateMutexW failed.
  if (lock) CloseHandle(lock);
}

// The folder is the working directory joined with the id's text. With create it is made when
// missing. Empty means failure.
std::wstring TelemetryReport::Impl::Directory(bool create) const {
  return Path::AppendDirectory(State().workingDirectory, id, create);
}

// A missing folder, or a folder with no state file, counts as Writable. The names are tried in the
// listed order and the first existing file wins, so a new report's first Save writes "\data".
ReportState TelemetryReport::Impl::GetState() const {
  const std::wstring folder = Directory(false);
  if (folder.empty() || !Utils::PathExists(folder)) return ReportState::Writable;
  for (auto state : {ReportState::Writable, ReportState::ReadyAsync, ReportState::ReadySync, ReportState::Delete})
    if (Utils::PathExists(folder + GetStateFileName(state))) return state;
  return ReportState::Writable;
}

// Writes to the file of the current state, so saving never changes the report's state. An
// encryption failure returns Fail before any folder is created.
ErrorCode TelemetryReport::Impl::Save() {
  const std::string text = manifest.ToJson();
  std::vector<std::uint8_t> buffer(text.begin(), text.end());
  // The manifest never goes to disk in clear.
  if (EncryptBuffer(buffer) != ErrorCode::Success) return ErrorCode::Fail;
  const std::wstring folder = Directory(true);
  if (folder.empty()) return ErrorCode::Fail;
  return Utils::WriteWholeFile(folder + GetStateFileName(GetState()), buffer.data(), buffer.size())
             ? ErrorCode::Success
             : ErrorCode::Fail;
}

// The id must be set first because Directory derives the folder from it. The folder is created
// when missing, and an unknown report then has no state file: GetState gives Writable, "\data"
// cannot be read, and the result is IndexReadError.
ErrorCode TelemetryReport::Impl::Load(const GUID& reportId) {
  id = reportId;
  ErrorCode result = ErrorCode::Success;
  const std::wstring folder = Directory(true);
  if (folder.empty() || !Utils::PathExists(folder)) {
    result = ErrorCode::CreateReportDirectoryError;
  } else {
    std::vector<std::uint8_t> buffer;
    if (!Utils::ReadWholeFile(folder + GetStateFileName(GetState()), buffer)) {
      result = ErrorCode::IndexReadError;
    } else if (result = DecryptBuffer(buffer); result == ErrorCode::Success) {
      const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      if (!manifest.FromJson(text)) result = ErrorCode::IndexParseError;
    }
  }
  // Logged even on failure, with whatever the manifest holds at that point.
  const std::string category = GetCategoryName(manifest.category, static_cast<std::int32_t>(manifest.subcategory));
  if (result != ErrorCode::Success)
    LogMessage(L"[e] [Report %04X] Load failed with error: %S, category: %S, submissions: %zu, archives: %zu",
               unsigned{LogId()}, ErrorCodeName(result), category.c_str(), manifest.submissions.size(),
               manifest.archives.size());
  else
    LogMessage(L"[i] [Report %04X] Loaded report, category %S", unsigned{LogId()}, category.c_str());
  return result;
}

// Saves first so the file being renamed carries the current manifest, then renames the current
// state file to the target's name. For example, Writable to ReadyAsync renames "\data" to
// "\data.dat". Asking for the state the report is already in only saves.
ErrorCode TelemetryReport::Impl::MakeReady(ReportState target) {
  if (const ErrorCode saved = Save(); saved != ErrorCode::Success) return saved;
  const ReportState current = GetState();
  if (current == target) return ErrorCode::Success;
  const std::wstring folder = Directory(true);
  if (folder.empty() || !Utils::PathExists(folder)) return ErrorCode::CreateReportDirectoryError;
  const std::wstring from = folder + GetStateFileName(current);
  if (!Utils::PathExists(from)) return ErrorCode::IndexNotFound;
  // REPLACE_EXISTING overwrites a file already holding the target name. WRITE_THROUGH makes the
  // call return only once the move is flushed to disk.
  if (!MoveFileExW(from.c_str(), (folder + GetStateFileName(target)).c_str(),
                   MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    LogMessage(L"[e] %s, ErrorCode %S, Win32 error %#010x", L"[Report] MakeReady() failed",
               ErrorCodeName(ErrorCode::IndexRenameError), error);
    return ErrorCode::IndexRenameError;
  }
  return ErrorCode::Success;
}

// Deletes every plain file in the folder and keeps going past failures. The folder itself is
// removed only when no file failed. A folder that cannot be searched, for example because it is
// missing, fails with that error.
ErrorCode TelemetryReport::Impl::Destroy() {
  const auto start = std::chrono::steady_clock::now();
  DWORD error = 0;
  const std::wstring folder = Directory(false);
  if (folder.empty()) {
    error = ERROR_DIRECTORY;
  } else {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((folder + L"\\*.*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      error = GetLastError();
    } else {
      do {
        // Subdirectories are skipped and not deleted, so any one left inside makes
        // RemoveDirectoryW fail.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // A file left behind keeps the folder, and the failure is reported with the first error.
        if (!DeleteFileW((folder + L"\\" + entry.cFileName).c_str()) && error == 0) error = GetLastError();
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
    // Removal is tried only when the folder still exists, so a folder already gone causes no error
    // at this step.
    if (error == 0 && Utils::PathExists(folder) && !RemoveDirectoryW(folder.c_str())) error = GetLastError();
  }
  const std::string category = GetCategoryName(manifest.category, static_cast<std::int32_t>(manifest.subcategory));
  if (error != 0)
    LogMessage(L"[e] [Report %04X] Destroy failed with Win32 error: %lu, category: %S, duration: %.02fs, "
               L"submissions: %zu, archives: %zu",
               unsigned{LogId()}, error, category.c_str(), SecondsSince(start), manifest.submissions.size(),
               manifest.archives.size());
  else
    LogMessage(L"[i] [Report %04X] Destroyed report, category: %S, duration: %.02fs, submissions: %zu, archives: %zu",
               unsigned{LogId()}, category.c_str(), SecondsSince(start), manifest.submissions.size(),
               manifest.archives.size());
  // Any Win32 error, from the search, a delete or the removal, becomes DestroyFailed.
  return error != 0 ? ErrorCode::DestroyFailed : ErrorCode::Success;
}

// What one addition copies and how it is recorded.
struct TelemetryReport::Impl::Addition {
  // File and ArchiveSource read from source, Data reads from data and size.
  enum class Kind { File, Data, ArchiveSource } kind = Kind::File;
  std::wstring source;  // normalised
  // Borrowed from the caller, and read only for Kind::Data.
  const void* data = nullptr;
  std::size_t size = 0;
  std::int32_t type = 0;
  bool anonymize = false;
  // Passed with the type to the reader's Truncate before the copy.
  std::uint64_t truncate = 0;
  // An absolute GetTickCount64 value, or kNoDeadline when the timeout was 0.
  std::uint64_t deadline = kNoDeadline;
  // Borrowed. When null, the submission is named after the source's file name.
  const char* name = nullptr;
  // The key that joins an archive source to its submission and to its archive record.
  std::string archiveName;
  // The entry's path inside the archive, with leading slashes removed.
  std::string archivePath;
};

// path is the stored numbered file. pathpii, the source with the profile user name masked, is
// filled only for Executable.
ReportSubmission TelemetryReport::Impl::NewSubmission(const Addition& addition, const std::wstring& file,
                                                     std::string sha256, std::int64_t size, std::int32_t utfType) {
  ReportSubmission s;
  s.path = Utils::ToNarrowString(file);
  if (addition.type == static_cast<std::int32_t>(DataType::Executable))
    s.pathpii = Utils::MaskProfileUserName(Utils::ToNarrowString(addition.source));
  s.name = addition.name ? addition.name : Utils::ToNarrowString(FileNameOf(addition.source));
  s.dataType = addition.type;
  s.anonymize = addition.anonymize;
  s.sha256 = std::move(sha256);
  s.size = size;
  s.utfType = utfType;
  return s;
}

// The file parser opens no stream over zero bytes, so the pipeline cannot copy
// them: an empty item is written by blocks, as the encrypted form of nothing.
ErrorCode TelemetryReport::Impl::StoreEmpty(const Addition& addition, const std::wstring& folder) {
  // The next numbered file: index 7 gives the text "0007" joined to the folder.
  const std::wstring file = Path::AppendFile(folder, static_cast<int>(manifest.index));
  FileParser writer(file, FileParserMode::WriteEncrypted, false, Utf8, true);
  if (!writer.IsOpen()) return ErrorCode::WriteError;
  // Closing a writer that got no blocks produces the encrypted empty file. The SHA-256 is read
  // only after the close, and the recorded size is 0.
  if (const ErrorCode closed = writer.Close(); closed != ErrorCode::Success) return closed;
  manifest.submissions.push_back(NewSubmission(addition, file, writer.GetSha256Hex(), 0, Utf8));
  ++manifest.index;
  return ErrorCode::Success;
}

// The folder is made before the report lock is taken. Everything after the lock, including
// StoreEmpty, runs under it, so index and the manifest lists change one addition at a time. index
// advances only on success, so after a failure the next addition writes to the same numbered file.
ErrorCode TelemetryReport::Impl::Store(const Addition& addition) {
  const std::wstring folder = Directory(true);
  if (folder.empty()) return ErrorCode::CreateReportDirectoryError;
  Utils::MutexHold hold(lock);
  if (manifest.index > kMaxContentIndex) return ErrorCode::IndexOutOfRange;
  const bool fromMemory = addition.kind == Addition::Kind::Data;
  // Only a non-null pointer with size 0 takes the empty path. A null pointer goes on to the memory
  // reader.
  if (fromMemory && addition.data && addition.size == 0) return StoreEmpty(addition, folder);
  std::unique_ptr<FileParser> reader =
      fromMemory ? std::make_unique<FileParser>(addition.data, addition.size, ReaderEncoding(addition.type))
                 : std::make_unique<FileParser>(addition.source, FileParserMode::ReadPlain, true,
                                                ReaderEncoding(addition.type), false);
  if (!reader->IsOpen()) return ErrorCode::ReadError;
  // The reader is cut to the byte limit for its type before anything is written; Truncate's error
  // is returned as is.
  if (const ErrorCode cut = reader->Truncate(addition.type, addition.truncate); cut != ErrorCode::Success) return cut;
  const std::wstring file = Path::AppendFile(folder, static_cast<int>(manifest.index));
  const bool archived = addition.kind == Addition::Kind::ArchiveSource;
  FileParser writer(file, FileParserMode::WriteEncrypted, true, WriterEncoding(addition.type, reader->Encoding()),
                    !archived, {FilterKind::Encrypt});
  if (!writer.IsOpen()) return ErrorCode::WriteError;
  // Copies with the addition's own deadline; any copy error ends the addition before the manifest
  // changes.
  if (const ErrorCode copied = CopyThroughPipeline(writer, *reader, false, &addition.deadline, true);
      copied != ErrorCode::Success)
    return copied;

  if (!archived) {
    // The recorded size is the reader's byte count, and the encoding is the one the reader
    // detected.
    manifest.submissions.push_back(NewSubmission(addition, file, writer.GetSha256Hex(),
                                                 static_cast<std::int64_t>(reader->GetByteCount(0)),
                                                 reader->Encoding()));
  } else {
    ReportArchiveFile f;
    f.path = Utils::ToNarrowString(file);
    f.archivePath = addition.archivePath;
    // Archive entries record the writer's byte count and encoding instead; BuildArchive later
    // replaces the size.
    f.size = writer.GetByteCount(0);
    f.dataType = addition.type;
    f.anonymize = addition.anonymize;
    f.utfType = writer.Encoding();
    // The lookup is by name only, so an earlier item added under the same name is taken as this
    // archive's submission.
    auto submission = std::find_if(manifest.submissions.begin(), manifest.submissions.end(),
                                   [&](const ReportSubmission& s) { return s.name == addition.archiveName; });
    // The first source for a name creates an archive submission sized by that first file. Its path
    // and SHA-256 are filled by BuildArchive.
    if (submission == manifest.submissions.end()) {
      ReportSubmission s;
      s.name = addition.archiveName;
      s.dataType = static_cast<std::int32_t>(DataType::Archive);
      s.archive = true;
      s.size = static_cast<std::int64_t>(f.size);
      s.utfType = 0;
      manifest.submissions.push_back(std::move(s));
      submission = std::prev(manifest.submissions.end());
    }
    // The last call for an archive decides whether it is anonymised.
    submission->anonymize = addition.anonymize;
    auto archive = std::find_if(manifest.archives.begin(), manifest.archives.end(),
                                [&](const ReportArchive& a) { return a.name == addition.archiveName; });
    // The first source for a name also creates the archive record that BuildArchive walks.
    if (archive == manifest.archives.end()) {
      manifest.archives.push_back(ReportArchive{addition.archiveName, 0, 0, {}});
      archive = std::prev(manifest.archives.end());
    }
    archive->files.push_back(std::move(f));
  }
  ++manifest.index;
  return ErrorCode::Success;
}

// Timing starts before the library mutex, so the logged duration includes the wait. A missing path
// or a directory gives InvalidParameter before anything is copied. After a successful store the
// manifest is saved; if Save fails, the item stays in the in-memory manifest and Save's error is
// returned.
ErrorCode TelemetryReport::Impl::AddFile(const wchar_t* sourcePath, std::int32_t type, const char* name,
                                         bool anonymize, std::uint64_t truncate, std::uint32_t timeout) {
  const auto start = std::chrono::steady_clock::now();
  Addition addition;
  addition.kind = Addition::Kind::File;
  addition.deadline = DeadlineAfter(timeout);
  addition.type = type;
  addition.anonymize = anonymize;
  addition.truncate = truncate;
  addition.name = name;
  const ErrorCode result = UnderLibraryMutex(L"AddFile", [&] {
    addition.source = Path::Normalize(sourcePath);
    if (addition.source.empty() || !PathIsFile(addition.source)) return ErrorCode::InvalidParameter;
    const ErrorCode stored = Store(addition);
    return stored == ErrorCode::Success ? Save() : stored;
  });
  LogItemAdded(true, LogId(), result, name, type, SecondsSince(start), anonymize, truncate, sourcePath);
  return result;
}

// The source path is not checked for existence. It serves only to name the item and, for
// executables, to fill pathpii. The data is copied during the call and is not kept.
ErrorCode TelemetryReport::Impl::AddData(const void* data, std::size_t size, std::int32_t type, const char* name,
                                         const wchar_t* sourcePath, bool anonymize, std::uint64_t truncate,
                                         std::uint32_t timeout) {
  const auto start = std::chrono::steady_clock::now();
  Addition addition;
  addition.kind = Addition::Kind::Data;
  addition.deadline = DeadlineAfter(timeout);
  addition.data = data;
  addition.size = size;
  addition.type = type;
  addition.anonymize = anonymize;
  addition.truncate = truncate;
  addition.name = name;
  const ErrorCode result = UnderLibraryMutex(L"AddData", [&] {
    addition.source = Path::Normalize(sourcePath);
    const ErrorCode stored = Store(addition);
    return stored == ErrorCode::Success ? Save() : stored;
  });
  LogItemAdded(false, LogId(), result, name, type, SecondsSince(start), anonymize, truncate, sourcePath);
  return result;
}

// A null archive name is treated as empty. The entry path comes from archivePath or, when that is
// null or empty, from the source's file name.
ErrorCode TelemetryReport::Impl::AddArchiveSource(const wchar_t* sourcePath, const char* archiveName,
                                                  const wchar_t* archivePath, std::int32_t type, bool anonymize,
                                                  std::uint64_t truncate, std::uint32_t timeout) {
  const auto start = std::chrono::steady_clock::now();
  Addition addition;
  addition.kind = Addition::Kind::ArchiveSource;
  addition.deadline = DeadlineAfter(timeout);
  addition.archiveName = archiveName ? archiveName : "";
  addition.type = type;
  addition.anonymize = anonymize;
  addition.truncate = truncate;
  const ErrorCode result = UnderLibraryMutex(L"AddArchiveSource", [&] {
    addition.source = Path::Normalize(sourcePath);
    std::string inside = archivePath ? Utils::ToNarrowString(archivePath) : std::string();
    // Strips leading slashes and backslashes: "\logs\a.txt" becomes "logs\a.txt". An all-slash
    // path such as "//" makes find_first_not_of return npos, the min clamps it to the size, and
    // the entry path ends up empty.
    inside.erase(0, std::min(inside.find_first_not_of("\\/"), inside.size()));
    addition.archivePath = archivePath && *archivePath ? inside : Utils::ToNarrowString(FileNameOf(addition.source));
    if (addition.source.empty() || !PathIsFile(addition.source)) return ErrorCode::InvalidParameter;
    const ErrorCode stored = Store(addition);
    return stored == ErrorCode::Success ? Save() : stored;
  });
  // The log shows archivePath as given, before the leading slashes were stripped.
  const std::wstring shown = AnonymizePathForLog(sourcePath ? sourcePath : L"");
  const wchar_t* inside = archivePath ? archivePath : L"";
  if (result != ErrorCode::Success)
    LogMessage(L"[e] [Report %04X] [Archive %S] AddArchiveSource failed with error: %S, path: %s, type: %S, "
               L"duration: %.02fs, anonymized: %s, truncate: %zu bytes, source path: %s",
               unsigned{LogId()}, addition.archiveName.c_str(), ErrorCodeName(result), inside, DataTypeName(type),
               SecondsSince(start), TrueFalse(anonymize), static_cast<std::size_t>(truncate), shown.c_str());
  else
    LogMessage(L"[i] [Report %04X] [Archive %S] Added file path: %s, type: %S, duration: %.02fs, anonymized: %s, "
               L"truncate: %zu bytes, source path: %s",
               unsigned{LogId()}, addition.archiveName.c_str(), inside, DataTypeName(type), SecondsSince(start),
               TrueFalse(anonymize), static_cast<std::size_t>(truncate), shown.c_str());
  return result;
}

// Rewrites one submission's stored file: it is decrypted, passed through the anonymizing filter
// for its type, and encrypted into the next numbered file. The submission then points at the new
// file with its new hash and size. The old file stays in the folder. Clearing anonymize keeps a
// later Prepare from processing it again.
ErrorCode TelemetryReport::Impl::AnonymizeSubmission(ReportSubmission& submission, bool& changed) {
  const std::wstring folder = Directory(true);
  // As the additions do: an item that cannot be anonymised must not go out as it is.
  if (folder.empty()) return ErrorCode::CreateReportDirectoryError;
  Utils::MutexHold hold(lock);
  if (manifest.index > kMaxContentIndex) return ErrorCode::IndexOutOfRange;
  // JSON is always read as Utf8; every other type uses the encoding recorded when it was added.
  const std::int32_t encoding = submission.dataType == static_cast<std::int32_t>(DataType::JSON) ? Utf8
                                                                                                  : submission.utfType;
  FileParser reader(Utils::ToWideString(submission.path), FileParserMode::ReadEncrypted, true, encoding, true,
                    {FilterKind::Decrypt});
  if (!reader.IsOpen()) return ErrorCode::ReadError;
  const std::wstring file = Path::AppendFile(folder, static_cast<int>(manifest.index));
  FileParser writer(file, FileParserMode::WriteEncrypted, true, encoding, true, {FilterKind::Encrypt});
  if (!writer.IsOpen()) return ErrorCode::WriteError;
  if (submission.anonymize) AddAnonymizingFilter(writer, submission.dataType);
  // Uses the report-wide deadline member, not the one from the original addition.
  if (const ErrorCode copied = CopyThroughPipeline(writer, reader, true, &deadline, true);
      copied != ErrorCode::Success)
    return copied;
  const std::int64_t before = submission.size;
  submission.sha256 = writer.GetSha256Hex();
  submission.size = static_cast<std::int64_t>(writer.GetByteCount(0));
  submission.path = Utils::ToNarrowString(file);
  if (submission.anonymize) {
    const auto count = static_cast<std::int64_t>(writer.Replacements());
    replacements += count;
    sizeChange += writer.BytesChanged();
    submission.anonymize = false;
    // BytesChanged is negative when the output shrinks, so its negation is logged. A change of
    // -120 shows "size reduced by 120 bytes".
    LogMessage(L"[i] [Report %04X] Anonymized '%S', %zu/%zu bytes, %lld replacements, size reduced by %lld bytes, "
               L"duration: %.02fs",
               unsigned{LogId()}, submission.name.c_str(), static_cast<std::size_t>(before),
               static_cast<std::size_t>(submission.size), static_cast<long long>(count),
               static_cast<long long>(-writer.BytesChanged()), SecondsSinceTick(writer.CopyStartTick()));
  }
  changed = true;
  ++manifest.index;
  return ErrorCode::Success;
}

// Builds one encrypted archive file from an archive's recorded entries through a single writer.
// Before each entry's copy the Encrypt and Archive filters are added again. Each source is
// decrypted, optionally anonymised, and written under its entry name. An archive with no entries
// still closes the writer and is recorded as built.
ErrorCode TelemetryReport::Impl::BuildArchive(ReportArchive& archive, bool& built) {
  const std::wstring folder = Directory(true);
  if (folder.empty()) return ErrorCode::CreateReportDirectoryError;
  const std::wstring file = Path::AppendFile(folder, static_cast<int>(manifest.index));
  FileParser writer(file, FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
  if (!writer.IsOpen()) return ErrorCode::WriteError;
  writer.archiveName = archive.name;
  ErrorCode result = ErrorCode::Success;
  std::uint64_t filesSize = 0;
  for (std::size_t i = 0; i < archive.files.size() && result == ErrorCode::Success; ++i) {
    ReportArchiveFile& source = archive.files[i];
    const bool last = i + 1 == archive.files.size();
    writer.AddFilter(FilterKind::Encrypt);
    writer.AddFilter(FilterKind::Archive);
    // JSON and Logs entries are read as Utf8; others use their recorded encoding.
    const bool text = source.dataType == static_cast<std::int32_t>(DataType::JSON) ||
                      source.dataType == static_cast<std::int32_t>(DataType::Logs);
    FileParser reader(Utils::ToWideString(source.path), FileParserMode::ReadEncrypted, true,
                      text ? Utf8 : source.utfType, false, {FilterKind::Decrypt});
    if (!reader.IsOpen()) {
      result = ErrorCode::ReadError;
      break;
    }
    if (source.anonymize) AddAnonymizingFilter(writer, source.dataType);
    writer.entryName = source.archivePath;
    writer.entrySize = source.size;
    // Sums the sizes recorded before the copy, for the closing log line only.
    filesSize += source.size;
    result = CopyThroughPipeline(writer, reader, true, &deadline, false);
    // A failed entry ends the archive, and the archive writer is told it failed.
    FlushFilters(writer, result, last || result != ErrorCode::Success);
    if (result != ErrorCode::Success) break;
    // The size before this copy, kept for the anonymisation log line.
    const std::uint64_t before = source.size;
    source.size = writer.GetByteCount(0);
    if (source.anonymize) {
      replacements += static_cast<std::int64_t>(writer.Replacements());
      sizeChange += writer.BytesChanged();
      source.anonymize = false;
      LogMessage(L"[i] [Report %04X] [%S] Anonymized '%S', %zu/%zu bytes, %lld replacements, size reduced by %lld "
                 L"bytes, duration: %.02fs",
                 unsigned{LogId()}, archive.name.c_str(), source.archivePath.c_str(),
                 static_cast<std::size_t>(before), static_cast<std::size_t>(source.size),
                 static_cast<long long>(writer.Replacements()), static_cast<long long>(-writer.BytesChanged()),
                 SecondsSinceTick(writer.CopyStartTick()));
    }
  }
  // After a failure the remaining filters are dropped before the close, and a close error is kept
  // only if no earlier error was recorded.
  if (result != ErrorCode::Success) DropAllFilters(writer, true);
  if (const ErrorCode closed = writer.Close(); closed != ErrorCode::Success && result == ErrorCode::Success)
    result = closed;
  // The archive size is the Archive filter's byte count, and it is set even when building failed.
  archive.size = static_cast<std::int64_t>(writer.GetByteCount(static_cast<std::int32_t>(FilterKind::Archive)));
  if (result == ErrorCode::Success) {
    auto submission = std::find_if(manifest.submissions.begin(), manifest.submissions.end(),
                                   [&](const ReportSubmission& s) { return s.name == archive.name; });
    if (submission == manifest.submissions.end()) {
      // With no submission of the archive's name nothing records the file, so the result is
      // WriteError and index does not advance.
      result = ErrorCode::WriteError;
    } else {
      submission->size = archive.size;
      submission->sha256 = writer.GetSha256Hex();
      submission->path = Utils::ToNarrowString(file);
      ++manifest.index;
      built = true;
    }
  }
  // Logged whatever the result, including after a failure.
  LogMessage(L"[i] [Report %04X] Created '%S' in %.02fs, archive size: %zu bytes, files size: %zu bytes",
             unsigned{LogId()}, archive.name.c_str(), SecondsSinceTick(writer.CopyStartTick()),
             static_cast<std::size_t>(archive.size), static_cast<std::size_t>(filesSize));
  return result;
}

// Runs in two phases. First, each non-archive submission still marked for anonymisation is
// rewritten, stopping at the first error. Archives are built only if that phase succeeded and any
// save after it worked. Then every archive is built in order, stopping at the first failure.
ErrorCode TelemetryReport::Impl::Prepare() {
  ErrorCode result = ErrorCode::Success;
  bool changed = false;
  for (ReportSubmission& submission : manifest.submissions) {
    if (!submission.anonymize || submission.archive) continue;
    result = AnonymizeSubmission(submission, changed);
    if (result != ErrorCode::Success) break;
  }
  // Saves only when at least one submission was rewritten and all rewrites succeeded.
  if (changed && result == ErrorCode::Success) result = Save();
  if (result != ErrorCode::Success) return result;

  std::size_t built = 0;
  for (ReportArchive& archive : manifest.archives) {
    bool done = false;
    result = BuildArchive(archive, done);
    if (done) ++built;
    if (result != ErrorCode::Success) break;
  }
  // Any archive left unbuilt replaces the specific error. With three archives and the second
  // failing, the loop stops with one built and returns NotAllSucceeded.
  if (built != manifest.archives.size()) result = ErrorCode::NotAllSucceeded;
  // The manifest is saved only when there were archives and all were built.
  if (!manifest.archives.empty() && result == ErrorCode::Success) result = Save();
  return result;
}

}  // namespace Velqa::Telemetry
