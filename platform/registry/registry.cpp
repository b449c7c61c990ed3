/*
 * Keeps each registry hive as a JSON file in the machine folder, with one file per user for
 * HKEY_CURRENT_USER. A call reads the whole hive into a Key tree through LoadHive, which reuses
 * the last parse while the file's stamp is unchanged. A change goes through ModifyHive, which
 * holds an exclusive flock on a ".lock" file beside the hive for the whole load, change and store.
 * StoreHive writes a temporary file and renames it over the hive. A key handle records only its
 * hive, its path of stored names and its rights, so every call reads the hive again and finds a
 * deleted key by walking that path.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/core/environment.h"
#include "platform/core/file_stamp.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

// Each hive maps to its own file in HiveFile.
enum class Hive { ClassesRoot, CurrentUser, LocalMachine, Users };

// String types keep their characters in text; every other type keeps raw bytes, and the other
// member stays empty.
struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::wstring text;        // string types: the characters without the final terminator
  bool terminated = true;   // string types: written with a final terminator
  std::vector<BYTE> bytes;  // every other type
};

// The hive root is a Key with an empty name. All name lookups below ignore case.
struct Key {
  std::wstring name;
  std::vector<Value> values;  // in the order they were first written
  std::vector<Key> keys;      // sorted as Windows lists them: by upper-case name
};

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A character above 0xFFFF counts as a surrogate pair; L"a\U0001F600" gives 3 units.
size_t Utf16Length(std::wstring_view text) {
  size_t units = 0;
  for (wchar_t c : text) units += static_cast<DWORD>(c) > 0xFFFF ? 2 : 1;
  return units;
}

// Bytes the value's data takes, counted as UTF-16 for string types.
DWORD DataSize(const Value& value) {
  if (!IsStringType(value.type)) return static_cast<DWORD>(value.bytes.size());
  // A terminated "ab" gives 2 * (2 + 1) = 6 bytes.
  return static_cast<DWORD>(2 * (Utf16Length(value.text) + (value.terminated ? 1 : 0)));
}

// Strings go out as wchar_t characters, followed by a terminator only when the value was stored
// with one.
void CopyData(const Value& value, BYTE* out) {
  if (!IsStringType(value.type)) {
    if (!value.bytes.empty()) std::memcpy(out, value.bytes.data(), value.bytes.size());
    return;
  }
  auto* chars = reinterpret_cast<wchar_t*>(out);
  std::copy(value.text.begin(), value.text.end(), chars);
  if (value.terminated) chars[value.text.size()] = L'\0';
}

// Takes string data of `size` UTF-16 bytes from a wchar_t buffer.
void TakeData(Value& value, const BYTE* data, DWORD size) {
  value.text.clear();
  value.bytes.clear();
  value.terminated = true;
  if (!IsStringType(value.type)) {
    if (size) value.bytes.assign(data, data + size);
    return;
  }
  const auto* chars = reinterpret_cast<const wchar_t*>(data);
  // An odd trailing byte is dropped. The loop stops at the first character needing more units than
  // remain.
  size_t units = size / 2;
  for (size_t i = 0; units > 0; ++i) {
    const size_t need = static_cast<DWORD>(chars[i]) > 0xFFFF ? 2 : 1;
    if (need > units) break;
    value.text += chars[i];
    units -= need;
  }
  // size 6 holding "ab\0" gives text "ab", terminated; "ab" without the NUL gives terminated
  // false, and so does a size of 0.
  if (!value.text.empty() && value.text.back() == L'\0')
    value.text.pop_back();
  else
    value.terminated = false;
}

// ---- hive files ----

struct TypeName {
  DWORD type;
  const char* name;
};
// Names written to and read from the JSON "type" member; a type not listed here is stored as its
// number.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},   {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},     {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

std::string Hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Two lowercase digits per byte, high nibble first: 0x3A gives "3a".
  for (BYTE b : bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

// Values are stored readably: strings as text, DWORD and QWORD as numbers,
// everything else (and odd sizes) as hexadecimal bytes.
Json::Value ValueToJson(const Value& value) {
  Json::Value out(Json::objectValue);
  out["name"] = ToUtf8(value.name);
  const auto* known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                   [&](const TypeName& t) { return t.type == value.type; });
  if (known != std::end(kTypeNames))
    out["type"] = known->name;
  else
    out["type"] = value.type;
  if (IsStringType(value.type)) {
    out["data"] = ToUtf8(value.text);
    if (!value.terminated) out["terminated"] = false;
  } else if (value.type == REG_DWORD && value.bytes.size() == 4) {
    DWORD n;
    std::memcpy(&n, value.bytes.data(), 4);
    out["data"] = n;
  } else if (value.type == REG_QWORD && value.bytes.size() == 8) {
    UINT64 n;
    std::memcpy(&n, value.bytes.data(), 8);
    out["data"] = Json::UInt64(n);
  } else {
    out["hex"] = Hex(value.bytes);
  }
  return out;
}

bool ValueFromJson(const Json::Value& in, Value& value) {
  if (!in.isObject() || !in["name"].isString()) return false;
  value.name = FromUtf8(in["name"].asString());
  const Json::Value& type = in["type"];
  if (type.isString()) {
    const auto* known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                     [&](const TypeName& t) { return type.asString() == t.name; });
    if (known == std::end(kTypeNames)) return false;
    value.type = known->type;
  } else if (type.isUInt()) {
    // A numeric type covers values whose type is not in kTypeNames.
    value.type = type.asUInt();
  } else {
    return false;
  }
  const Json::Value& data = in["data"];
  // A "hex" member takes the bytes whatever the type, just as ValueToJson writes it for anything
  // it cannot show readably.
  if (in.isMember("hex")) return in["hex"].isString() && FromHex(in["hex"].asString(), value.bytes);
  if (IsStringType(value.type)) {
    if (!data.isString()) return false;
    value.text = FromUtf8(data.asString());
    // Absent means terminated, since ValueToJson writes the member only when it is false.
    value.terminated = Platform::BoolMember(in, "terminated", true);
  } else if (value.type == REG_DWORD && data.isUInt()) {
    const DWORD n = data.asUInt();
    value.bytes.resize(4);
    std::memcpy(value.bytes.data(), &n, 4);
  } else if (value.type == REG_QWORD && data.isUInt64()) {
    const UINT64 n = data.asUInt64();
    value.bytes.resize(8);
    std::memcpy(value.bytes.data(), &n, 8);
  } else {
    return false;
  }
  return true;
}

// The root is written without a name, and empty value and key lists are left out.
Json::Value KeyToJson(const Key& key, bool root) {
  Json::Value out(Json::objectValue);
  if (!root) out["name"] = ToUtf8(key.name);
  if (!key.values.empty()) {
    Json::Value& values = out["values"] = Json::Value(Json::arrayValue);
    for (const auto& value : key.values) values.append(ValueToJson(value));
  }
  if (!key.keys.empty()) {
    Json::Value& keys = out["keys"] = Json::Value(Json::arrayValue);
    for (const auto& sub : key.keys) keys.append(KeyToJson(sub, false));
  }
  return out;
}

// Sub-keys are kept in file order and not sorted again. Any bad value or key fails the whole hive.
bool KeyFromJson(const Json::Value& in, Key& key, bool root) {
  if (!in.isObject()) return false;
  if (!root) {
    if (!in["name"].isString()) return false;
    key.name = FromUtf8(in["name"].asString());
    // No path reaches such a key; an empty name (or one cut short by a NUL)
    // would open its parent again.
    constexpr std::wstring_view kUnreachable(L"\\\0", 2);
    // The view holds two characters, a backslash and a NUL, so either one in the name is refused.
    if (key.name.empty() || key.name.find_first_of(kUnreachable) != std::wstring::npos) return false;
  }
  for (const auto& value : in["values"]) {
    if (!ValueFromJson(value, key.values.emplace_back())) return false;
  }
  for (const auto& sub : in["keys"]) {
    if (!KeyFromJson(sub, key.keys.emplace_back(), false)) return false;
  }
  return true;
}

std::wstring UpperName(std::wstring_view name) {
  std::wstring out(name);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

Key* FindSubKey(Key& parent, std::wstring_view name) {
  for (auto& sub : parent.keys)
    if (EqualsNoCase(sub.name, name)) return &sub;
  return nullptr;
}

// Inserts before the first key whose upper-case name is greater; "beta" goes between "Alpha" and
// "Gamma". Nothing is checked for duplicates, so callers look the name up first. The pointer
// returned goes stale after another insert into the same parent.
Key* AddSubKey(Key& parent, const std::wstring& name) {
  const std::wstring upper = UpperName(name);
  auto at = std::find_if(parent.keys.begin(), parent.keys.end(),
                         [&](const Key& k) { return UpperName(k.name) > upper; });
  auto it = parent.keys.insert(at, Key{});
  it->name = name;
  return &*it;
}

Value* FindValue(Key& key, std::wstring_view name) {
  for (auto& value : key.values)
    if (EqualsNoCase(value.name, name)) return &value;
  return nullptr;
}

// An empty path gives root itself; the first missing name gives nullptr.
Key* Walk(Key& root, const std::vector<std::wstring>& path) {
  Key* key = &root;
  for (const auto& name : path) {
    key = FindSubKey(*key, name);
    if (!key) return nullptr;
  }
  return key;
}

// A new machine answers the edition query like a Windows 10 workstation.
Key DefaultHive(Hive hive) {
  Key root;
  if (hive == Hive::LocalMachine) {
    Key* key = &root;
    for (const wchar_t* name : {L"SOFTWARE", L"Microsoft", L"Windows NT", L"CurrentVersion"})
      key = AddSubKey(*key, name);
    Value edition;
    edition.name = L"EditionID";
    edition.type = REG_SZ;
    edition.text = L"Professional";
    key->values.push_back(edition);
  }
  return root;
}

// HKEY_CURRENT_USER follows the calling thread's identity, so an impersonating
// service reads and writes the user's own settings.
std::string CurrentUserName() {
  const uid_t uid = static_cast<uid_t>(EffectiveToken()->uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An empty or unknown user name falls back to the decimal uid, so the file is then "<uid>.json".
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name[0])
    return found->pw_name;
  return std::to_string(uid);
}

fs::path HiveFile(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot: return MachineFolder("registry") / "HKEY_CLASSES_ROOT.json";
    case Hive::LocalMachine: return MachineFolder("registry") / "HKEY_LOCAL_MACHINE.json";
    case Hive::Users: return MachineFolder("registry") / "HKEY_USERS.json";
    case Hive::CurrentUser: break;
  }
  return MachineFolder("registry/HKEY_CURRENT_USER") / (CurrentUserName() + ".json");
}

// Readers take no lock: writers replace the file in one step, so a reader
// always sees one whole version.
LSTATUS ParseHive(Hive hive, const fs::path& file, Key& root) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file is a valid, fresh hive; any other open failure is reported from errno.
    if (errno != ENOENT) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    root = DefaultHive(hive);
    return ERROR_SUCCESS;
  }
  Json::CharReaderBuilder builder;
  Json::Value json;
  std::string errors;
  // Both unparsable JSON and a tree KeyFromJson refuses count as a corrupt registry.
  if (!Json::parseFromStream(builder, in, &json, &errors)) return ERROR_REGISTRY_CORRUPT;
  root = Key{};
  return KeyFromJson(json, root, true) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// The last version of each hive file this process parsed or wrote, reused while
// the file's stamp stays the same: a start that sets a few dozen values read the
// whole hive again for each. A file this process wrote is kept open, so its inode
// cannot come back as another file with the same stamp; one it read is trusted
// only once its stamp has settled.
class ParsedHives {
 public:
  // Hands back a copy, so the caller may change its tree without touching the cached one.
  bool Find(const fs::path& file, const FileStamp& stamp, Key& root) {
    std::lock_guard lock(m_mutex);
    const auto found = m_hives.find(file.native());
    if (found == m_hives.end() || !(found->second.stamp == stamp)) return false;
    root = *found->second.root;
    return true;
  }
  void Keep(const fs::path& file, const FileStamp& stamp, const Key& root, int pin = -1) {
    // The copy is made before taking the lock, and a replaced entry's pinned descriptor is closed;
    // pin -1 means none.
    auto kept = std::make_shared<const Key>(root);
    std::lock_guard lock(m_mutex);
    Parsed& entry = m_hives[file.native()];
    if (entry.pin >= 0) ::close(entry.pin);
    entry = {stamp, std::move(kept), pin};
  }

 private:
  struct Parsed {
    FileStamp stamp;
    std::shared_ptr<const Key> root;
    int pin = -1;
  };
  std::mutex m_mutex;
  std::map<std::string, Parsed> m_hives;
};

ParsedHives& Parsed() {
  // Never destroyed, so registry calls made during static destruction still find it.
  static auto* hives = new ParsedHives;  // used until the very end of the process
  return *hives;
}

LSTATUS LoadHive(Hive hive, const fs::path& file, Key& root) {
  bool settled = false;
  const FileStamp stamp = ReadFileStamp(file, settled);
  // A file that cannot be queried (missing, or not reachable) is read each time.
  if (!stamp.present) return ParseHive(hive, file, root);
  if (Parsed().Find(file, stamp, root)) return ERROR_SUCCESS;
  const LSTATUS status = ParseHive(hive, file, root);
  // Only a successful parse of a file whose stamp has settled is cached.
  if (status == ERROR_SUCCESS && settled) Parsed().Keep(file, stamp, root);
  return status;
}

LSTATUS ReadHive(Hive hive, Key& root) { return LoadHive(hive, HiveFile(hive), root); }

LSTATUS WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Short writes continue from where they stopped, and EINTR retries.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// As with the system's registry, a change is seen by every process at once and
// reaches the disk lazily: no flush per value, which made a start that stores a
// few dozen values wait on the disk for each. The rename keeps every version whole.
LSTATUS StoreHive(Hive hive, const fs::path& file, const Key& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, KeyToJson(root, true)) + "\n";
  // The pid and thread id in the name keep concurrent writers in any process or thread from
  // sharing a temporary file.
  const fs::path temp = file.string() + ".tmp" + std::to_string(::getpid()) + "-" +
                        std::to_string(::syscall(SYS_gettid));
  // A user's own hive is readable only by its owner.
  const mode_t mode = hive == Hive::CurrentUser ? 0600 : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  LSTATUS status = WriteAll(fd, text);
  if (status == ERROR_SUCCESS && ::rename(temp.c_str(), file.c_str()) != 0)
    status = static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  // On failure the temporary file is removed and the hive file is left as it was.
  if (status != ERROR_SUCCESS) {
    ::unlink(temp.c_str());
    ::close(fd);
    return status;
  }
  // The stamp after the rename, which changes it.
  struct stat written {};
  // fstat of the still-open descriptor reads the renamed file, since it is the same inode, and
  // that descriptor becomes the cache entry's pin.
  if (::fstat(fd, &written) == 0)
    Parsed().Keep(file, FileStamp::Of(written), root, fd);
  else
    ::close(fd);
  return status;
}

// One locked read-modify-write of a hive. `change` returns a Win32 code and sets
// `changed` when the hive must be written back.
LSTATUS ModifyHive(Hive hive, const std::function<LSTATUS(Key&, bool&)>& change) {
  const fs::path file = HiveFile(hive);
  const fs::path lockFile = file.string() + ".lock";
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, hive == Hive::CurrentUser ? 0600 : 0644);
  if (lock < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  // Only EINTR retries the wait for the lock; any other error closes the lock file and returns.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const auto error = static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
      ::close(lock);
      return error;
    }
  }
  Key root;
  LSTATUS status = LoadHive(hive, file, root);
  bool changed = false;
  if (status == ERROR_SUCCESS) status = change(root, changed);
  if (status == ERROR_SUCCESS && changed) status = StoreHive(hive, file, root);
  ::close(lock);  // releases the lock
  return status;
}

// ---- key handles ----

class KeyObject : public HandleObject {
 public:
  // access holds only the rights NewKeyHandle kept; hive and path never change after the handle is
  // made.
  KeyObject(int fd, Hive hive, std::vector<std::wstring> path, REGSAM access)
      : HandleObject(fd), hive(hive), path(std::move(path)), access(access) {}
  const Hive hive;
  const std::vector<std::wstring> path;  // names as stored
  const REGSAM access;
};

// A predefined key resolves to its hive root with an empty path and all key rights.
struct OpenKey {
  Hive hive;
  std::vector<std::wstring> path;
  REGSAM access;
  bool predefined;
};

bool Predefined(HKEY key, Hive& hive) {
  if (key == HKEY_CLASSES_ROOT) hive = Hive::ClassesRoot;
  else if (key == HKEY_CURRENT_USER) hive = Hive::CurrentUser;
  else if (key == HKEY_LOCAL_MACHINE) hive = Hive::LocalMachine;
  else if (key == HKEY_USERS) hive = Hive::Users;
  else return false;
  return true;
}

LSTATUS Resolve(HKEY key, OpenKey& out) {
  Hive hive;
  if (Predefined(key, hive)) {
    out = {hive, {}, KEY_ALL_ACCESS, true};
    return ERROR_SUCCESS;
  }
  // Any handle that is not a KeyObject, or an unknown handle, gives ERROR_INVALID_HANDLE.
  auto object = std::dynamic_pointer_cast<KeyObject>(LookupHandle(reinterpret_cast<HANDLE>(key)));
  if (!object) return ERROR_INVALID_HANDLE;
  out = {object->hive, object->path, object->access, false};
  return ERROR_SUCCESS;
}

// Splits a sub-key path at backslashes; a leading backslash is refused.
LSTATUS SplitPath(LPCWSTR subKey, std::vector<std::wstring>& parts) {
  parts.clear();
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  if (*subKey == L'\\') return ERROR_BAD_PATHNAME;
  std::wstring_view rest(subKey);
  while (!rest.empty()) {
    const size_t cut = rest.find(L'\\');
    const auto part = rest.substr(0, cut);
    if (part.size() > 255) return ERROR_INVALID_PARAMETER;
    if (!part.empty()) parts.emplace_back(part);
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

bool ViewFlagsValid(REGSAM desired) {
  // Asking for both views at once is the only refused combination.
  return (desired & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) != (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

// The 32-bit view of HKLM\SOFTWARE lives under SOFTWARE\WOW6432Node; everything else is shared.
std::vector<std::wstring> InView(Hive hive, std::vector<std::wstring> path, REGSAM desired) {
  if (hive != Hive::LocalMachine || !(desired & KEY_WOW64_32KEY) || path.empty() ||
      !EqualsNoCase(path[0], L"SOFTWARE"))
    return path;
  if (path.size() > 1 && EqualsNoCase(path[1], L"WOW6432Node")) return path;
  path.insert(path.begin() + 1, L"WOW6432Node");
  return path;
}

std::vector<std::wstring> Joined(std::vector<std::wstring> path, const std::vector<std::wstring>& sub) {
  path.insert(path.end(), sub.begin(), sub.end());
  return path;
}

LSTATUS NewKeyHandle(Hive hive, std::vector<std::wstring> path, REGSAM access, PHKEY result) {
  // The eventfd only gives the handle object a descriptor.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  // MAXIMUM_ALLOWED and generic rights are not used by the product; the key
  // rights themselves decide.
  const REGSAM rights = access & (KEY_ALL_ACCESS | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  *result = reinterpret_cast<HKEY>(
      RegisterHandle(std::make_shared<KeyObject>(fd, hive, std::move(path), rights)));
  return ERROR_SUCCESS;
}

// Reads the key behind a handle (and an optional sub-key path) from its hive.
LSTATUS ReadKey(const OpenKey& open, const std::vector<std::wstring>& sub, Key& root, Key*& key) {
  const LSTATUS status = ReadHive(open.hive, root);
  if (status != ERROR_SUCCESS) return status;
  key = Walk(root, open.path);
  if (!key) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  key = Walk(*key, sub);
  return key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The buffer grows to the size the call reports and the call is made again; a result of 0 hands
// back the text unexpanded.
std::wstring Expand(const std::wstring& text) {
  std::wstring out(text.size() + 1, L'\0');
  for (;;) {
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (needed == 0) return text;
    if (needed <= out.size()) {
      // needed counts the terminator, so needed - 1 characters remain.
      out.resize(needed - 1);
      return out;
    }
    out.assign(needed, L'\0');
  }
}

// The key behind a handle, read from its hive, after checking the handle holds `needed`.
LSTATUS ReadOpenKey(HKEY key, REGSAM needed, Key& root, Key*& found) {
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  // Any one bit of needed is enough.
  if (!(open.access & needed)) return ERROR_ACCESS_DENIED;
  return ReadKey(open, {}, root, found);
}

// Copies a name into a caller's buffer of `length` UTF-16 units, as the enumerations do.
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD length) {
  const size_t units = Utf16Length(name);
  if (units + 1 > *length) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *length = static_cast<DWORD>(units);
  return ERROR_SUCCESS;
}

// A null name is the key's default value, the one with an empty name.
std::wstring NameOrDefault(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

// A type without a flag gives 0, which TypeAllowed refuses unless the restriction is RRF_RT_ANY.
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

bool TypeAllowed(const Value& value, DWORD restriction) {
  if ((restriction & RRF_RT_ANY) == RRF_RT_ANY) return true;
  const DWORD flag = TypeFlag(value.type);
  if (!(restriction & flag)) return false;
  if (value.type != REG_BINARY) return true;
  // Together with a number type, binary data must have that number's size.
  const bool asDword = restriction & RRF_RT_REG_DWORD, asQword = restriction & RRF_RT_REG_QWORD;
  if (!asDword && !asQword) return true;
  // RRF_RT_REG_BINARY | RRF_RT_REG_DWORD accepts 4 bytes of binary data but refuses 8.
  return (asDword && value.bytes.size() == 4) || (asQword && value.bytes.size() == 8);
}

}  // namespace
}  // namespace Platform

using namespace Platform;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!ViewFlagsValid(desired)) return ERROR_INVALID_PARAMETER;
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::wstring> sub;
  if ((status = SplitPath(subKey, sub)) != ERROR_SUCCESS) return status;
  // A predefined key with no sub-key path hands back the same predefined handle, which RegCloseKey
  // then ignores.
  if (sub.empty() && open.predefined) {
    *result = key;
    return ERROR_SUCCESS;
  }
  Key root;
  Key* found = nullptr;
  // Fails when the handle's own key has been deleted since it was opened.
  if ((status = ReadKey(open, {}, root, found)) != ERROR_SUCCESS) return status;
  const std::vector<std::wstring> wanted = InView(open.hive, Joined(open.path, sub), desired);
  std::vector<std::wstring> path;
  found = &root;
  for (const auto& name : wanted) {
    found = FindSubKey(*found, name);
    if (!found) return ERROR_FILE_NOT_FOUND;
    // The handle keeps each key's stored spelling, not the caller's.
    path.push_back(found->name);
  }
  return NewKeyHandle(open.hive, std::move(path), desired, result);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                        REGSAM desired, const SECURITY_ATTRIBUTES* /*security*/, PHKEY result,
                        LPDWORD disposition) {
  // A null subKey is refused, but an empty one opens the handle's own key again.
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!ViewFlagsValid(desired)) return ERROR_INVALID_PARAMETER;
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::wstring> sub;
  if ((status = SplitPath(subKey, sub)) != ERROR_SUCCESS) return status;
  const std::vector<std::wstring> wanted = InView(open.hive, Joined(open.path, sub), desired);
  std::vector<std::wstring> path;
  bool created = false;
  status = ModifyHive(open.hive, [&](Key& root, bool& changed) -> LSTATUS {
    if (!Walk(root, open.path)) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    // Cleared so path holds only the names of this walk.
    path.clear();
    Key* at = &root;
    for (const auto& name : wanted) {
      Key* next = FindSubKey(*at, name);
      if (!next) {
        // Creating a missing key needs KEY_CREATE_SUB_KEY on the handle passed in; existing keys
        // need no right.
        if (!(open.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // next points into at->keys, and the following insert goes into next->keys, so the pointer
        // stays valid for the rest of the walk.
        next = AddSubKey(*at, name);
        // Opening keys that all exist writes nothing back.
        created = changed = true;
      }
      path.push_back(next->name);
      at = next;
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewKeyHandle(open.hive, std::move(path), desired, result);
}

LSTATUS RegCloseKey(HKEY key) {
  Hive hive;
  // Predefined keys are never registered handles, so closing one does nothing.
  if (Predefined(key, hive)) return ERROR_SUCCESS;
  if (!LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  // With data null the call only reports the type and size.
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  Key root;
  Key* found = nullptr;
  if (const LSTATUS status = ReadOpenKey(key, KEY_QUERY_VALUE, root, found); status != ERROR_SUCCESS) return status;
  const Value* value = FindValue(*found, NameOrDefault(valueName));
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  const DWORD size = DataSize(*value);
  if (data) {
    // Too small a buffer gets the needed size and ERROR_MORE_DATA, and nothing is copied.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    // The stored form is handed out: REG_EXPAND_SZ unexpanded, and a string stays unterminated if
    // it was stored that way.
    CopyData(*value, data);
  }
  if (dataSize) *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataSize) {
  const DWORD restriction = flags & RRF_RT_ANY;
  // At least one type flag is required.
  if (restriction == 0 || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  // Since expansion turns REG_EXPAND_SZ into REG_SZ, asking for REG_EXPAND_SZ alone is refused
  // unless RRF_NOEXPAND is given or every type is allowed.
  if ((restriction & RRF_RT_REG_EXPAND_SZ) && restriction != RRF_RT_ANY && !(flags & RRF_NOEXPAND))
    return ERROR_INVALID_PARAMETER;
  // The caller's size is taken before anything writes *dataSize, so fail zeroes the whole buffer
  // the caller offered.
  const DWORD offered = dataSize ? *dataSize : 0;
  auto fail = [&](LSTATUS status) {
    if ((flags & RRF_ZEROONFAILURE) && data && offered) std::memset(data, 0, offered);
    return status;
  };
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return fail(status);
  std::vector<std::wstring> sub;
  if ((status = SplitPath(subKey, sub)) != ERROR_SUCCESS) return fail(status);
  // The handle's query right is checked only when the handle's own key is read.
  if (sub.empty() && !(open.access & KEY_QUERY_VALUE)) return fail(ERROR_ACCESS_DENIED);
  Key root;
  Key* found = nullptr;
  if ((status = ReadKey(open, sub, root, found)) != ERROR_SUCCESS) return fail(status);
  const Value* stored = FindValue(*found, NameOrDefault(valueName));
  if (!stored) return fail(ERROR_FILE_NOT_FOUND);
  // A copy, so the changes below touch neither the stored value nor the tree.
  Value value = *stored;
  // The value as handed out: strings always terminated, expanded unless asked not to.
  if (IsStringType(value.type)) value.terminated = true;
  if (value.type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    // Expanded data is reported as REG_SZ, and its size is the size after expansion.
    value.type = REG_SZ;
    value.text = Expand(value.text);
  }
  if (!TypeAllowed(value, restriction)) return fail(ERROR_UNSUPPORTED_TYPE);
  if (type) *type = value.type;
  const DWORD size = DataSize(value);
  if (data) {
    if (*dataSize < size) {
      *dataSize = size;
      return fail(ERROR_MORE_DATA);
    }
    CopyData(value, static_cast<BYTE*>(data));
  }
  if (dataSize) *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  // Null data with a size of 0 stores an empty value.
  if (!data && dataSize) return ERROR_NOACCESS;
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Value incoming;
  incoming.name = NameOrDefault(valueName);
  incoming.type = type;
  // Converted before taking the lock, so the locked step only finds the key and places the value.
  TakeData(incoming, data, dataSize);
  return ModifyHive(open.hive, [&](Key& root, bool& changed) -> LSTATUS {
    Key* at = Walk(root, open.path);
    if (!at) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (Value* existing = FindValue(*at, incoming.name)) {
      // Replacing keeps the value's place in the first-written order.
      incoming.name = existing->name;  // the first spelling stays
      *existing = incoming;
    } else {
      at->values.push_back(incoming);
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD /*reserved*/,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (!valueName || !valueNameLength || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  Key root;
  Key* found = nullptr;
  if (const LSTATUS status = ReadOpenKey(key, KEY_QUERY_VALUE, root, found); status != ERROR_SUCCESS) return status;
  // Indexes run over values in the order they were first written.
  if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = found->values[index];
  // A name buffer too small returns ERROR_MORE_DATA before any data is copied.
  if (const LSTATUS status = CopyName(value.name, valueName, valueNameLength); status != ERROR_SUCCESS) return status;
  if (type) *type = value.type;
  const DWORD size = DataSize(value);
  if (data) {
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    CopyData(value, data);
  }
  if (dataSize) *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD /*reserved*/,
                      LPWSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime) {
  if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
  Key root;
  Key* found = nullptr;
  if (const LSTATUS status = ReadOpenKey(key, KEY_ENUMERATE_SUB_KEYS, root, found); status != ERROR_SUCCESS) return status;
  // Indexes run over sub-keys in their sorted order.
  if (index >= found->keys.size()) return ERROR_NO_MORE_ITEMS;
  const Key& sub = found->keys[index];
  if (const LSTATUS status = CopyName(sub.name, name, nameLength); status != ERROR_SUCCESS) return status;
  // Keys carry no class and no write time here.
  if (keyClass && classLength && *classLength) keyClass[0] = L'\0';
  if (classLength) *classLength = 0;
  if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::wstring name = NameOrDefault(valueName);
  return ModifyHive(open.hive, [&](Key& root, bool& changed) -> LSTATUS {
    Key* at = Walk(root, open.path);
    if (!at) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    auto it = std::find_if(at->values.begin(), at->values.end(),
                           [&](const Value& v) { return EqualsNoCase(v.name, name); });
    // Values are matched ignoring case; a missing name gives ERROR_FILE_NOT_FOUND and writes
    // nothing.
    if (it == at->values.end()) return ERROR_FILE_NOT_FOUND;
    at->values.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

namespace {

// Removes the sub-key at `sub` below the handle's key; `whole` allows sub-keys below it.
LSTATUS RemoveKey(const OpenKey& open, const std::vector<std::wstring>& sub, bool whole) {
  return ModifyHive(open.hive, [&](Key& root, bool& changed) -> LSTATUS {
    Key* at = Walk(root, open.path);
    if (!at) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    Key* parent = at;
    // Walks every name but the last to reach the parent of the key to remove.
    for (size_t i = 0; i + 1 < sub.size(); ++i) {
      parent = FindSubKey(*parent, sub[i]);
      if (!parent) return ERROR_FILE_NOT_FOUND;
    }
    auto it = std::find_if(parent->keys.begin(), parent->keys.end(),
                           [&](const Key& k) { return EqualsNoCase(k.name, sub.back()); });
    if (it == parent->keys.end()) return ERROR_FILE_NOT_FOUND;
    if (!whole && !it->keys.empty()) return ERROR_ACCESS_DENIED;
    parent->keys.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD /*reserved*/) {
  if (!subKey || !ViewFlagsValid(desired)) return ERROR_INVALID_PARAMETER;
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::wstring> sub;
  if ((status = SplitPath(subKey, sub)) != ERROR_SUCCESS) return status;
  // An empty sub-key path is refused, since the handle's own key cannot be deleted this way.
  if (sub.empty()) return ERROR_INVALID_PARAMETER;
  const std::vector<std::wstring> wanted = InView(open.hive, Joined(open.path, sub), desired);
  // Walking from the hive root with the full joined path lets InView apply. A deleted handle key
  // then shows as ERROR_FILE_NOT_FOUND.
  return RemoveKey(OpenKey{open.hive, {}, open.access, open.predefined}, wanted, false);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  OpenKey open;
  LSTATUS status = Resolve(key, open);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::wstring> sub;
  if ((status = SplitPath(subKey, sub)) != ERROR_SUCCESS) return status;
  // A sub-key path is removed with everything below it, and InView is not applied to it.
  if (!sub.empty()) return RemoveKey(open, sub, true);
  if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return ModifyHive(open.hive, [&](Key& root, bool& changed) -> LSTATUS {
    Key* at = Walk(root, open.path);
    if (!at) return open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    // Without a sub-key, the handle's key itself stays and only its values and sub-keys go; an
    // already empty key writes nothing.
    changed = !at->values.empty() || !at->keys.empty();
    at->values.clear();
    at->keys.clear();
    return ERROR_SUCCESS;
  });
}
