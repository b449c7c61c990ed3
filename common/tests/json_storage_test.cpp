/*
 * Tests JsonStorage, a key-value store kept as a JSON object in one file, with typed Get and Set,
 * key listing and removal. Fixtures map Windows paths such as C:\ProgramData onto a temporary
 * root, capture the log, and use fresh stores so that the file rather than a cache is read. The
 * cases cover how stored values convert to each type; what empty, damaged or array files do; when
 * the file is read again, going by its size and write time; when a write leaves the file
 * untouched; and the named mutex that orders access between threads and processes, including a
 * killed owner and a writer stopped at each system call.
 */
#include "common/json_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "common/data_folders.h"
#include "common/json_text.h"
#include "common/testing/log_capture.h"
#include "platform/ipc/mutex.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;
using Platform::Testing::TempSystemRoot;
using Platform::Testing::WriteFileNow;
using Velqa::DateTime;
using Velqa::JsonStorage;
using Logging::Testing::LogCapture;

namespace {

// The path handed to helper processes, and the exact log lines counted for a failed load and a
// refused write.
constexpr char kWindowsPath[] = "C:\\ProgramData\\store.json";
constexpr char kLoadFailed[] = "Failed to load data from C:\\ProgramData\\store.json";
constexpr char kStoreFailed[] = "Store data: can't save value, file seems to be damaged.";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the file's last-write time, seconds since 1970.
void SetWriteTime(const fs::path& path, time_t seconds) {
  // utimensat takes the access time, then the modification time; both get whole seconds so tests
  // can compare st_mtim.tv_sec exactly.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Counts the opens of one file (inotify; an open and its close alternate, so
// the kernel does not merge them).
class FileOpens {
 public:
  // Non-blocking so that Take's read loop ends once the queued events are drained instead of
  // waiting for more.
  explicit FileOpens(const fs::path& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  ~FileOpens() { ::close(m_fd); }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // Opens since the last call.
  int Take() {
    int opens = 0;
    // Aligned for inotify_event because the buffer is read through that type.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens;
        // Each event is followed by len bytes of name, so the next event starts after both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int m_fd;
};

Json::Value ParseFile(const fs::path& path) { return Velqa::ParseJson(ReadText(path), Velqa::JsonKind::Object); }

class JsonStorageTest : public ::testing::Test {
 protected:
  JsonStorageTest() { m_storage.SetFilePath(L"C:\\ProgramData\\store.json"); }

  fs::path File() const { return m_root.DriveC() / "ProgramData" / "store.json"; }
  // A store that has not read the file yet.
  std::unique_ptr<JsonStorage> FreshStore() const {
    auto store = std::make_unique<JsonStorage>();
    store->SetFilePath(L"C:\\ProgramData\\store.json");
    return store;
  }

  TempSystemRoot m_root;
  LogCapture m_log;
  JsonStorage m_storage;
};

// Joins with commas: an empty list gives "" and {"a","b"} gives "a,b".
std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

using Reader = std::function<std::string(JsonStorage&)>;
// Each reader asks for key "k" with a default it can recognise ("d", 99, 42) and renders the
// result as text, so one case table can drive every typed Get.
const Reader kText = [](JsonStorage& s) { return s.Get("k", "d"); };
const Reader kUInt64 = [](JsonStorage& s) { return std::to_string(s.Get("k", std::uint64_t{99})); };
const Reader kUInt32 = [](JsonStorage& s) { return std::to_string(s.Get("k", std::uint32_t{99})); };
const Reader kInt32 = [](JsonStorage& s) { return std::to_string(s.Get("k", std::int32_t{99})); };
const Reader kBool = [](JsonStorage& s) { return std::string(s.Get("k", false) ? "true" : "false"); };
const Reader kTime = [](JsonStorage& s) { return std::to_string(s.Get("k", DateTime{42, 0, false}).seconds); };
const Reader kJson = [](JsonStorage& s) { return Velqa::JsonToString(s.Get("k", Json::Value("d"))); };
const Reader kTexts = [](JsonStorage& s) { return Join(s.Get("k", std::vector<std::string>{"d"})); };
const Reader kValues = [](JsonStorage& s) {
  std::vector<std::string> texts;
  for (const auto& value : s.Get("k", std::vector<Json::Value>{Json::Value("d")}))
    texts.push_back(Velqa::JsonToString(value));
  return Join(texts);
};

}  // namespace

TEST_F(JsonStorageTest, TypedReadsOfStoredValues) {
  // warns says whether the load-failure line is logged once. Worked rows: 7.9 read as uint64 gives
  // 7; -1 gives the default 99 with a warning, while the text "5" read as int32 gives 99 without
  // one. A time stored as the text "10000000" reads as 1 second and "-10000000" as -1, while a
  // plain number 5 reads as 5 seconds.
  struct Case {
    const char* content;
    const Reader& read;
    std::string expected;
    bool warns;
  } cases[] = {
      {R"({"k":"v"})", kText, "v", false},
      {R"({"k": /* a comment */ "v"} and text after it)", kText, "v", false},
      {R"({"k":"caf\u00e9"})", kText, "caf\xC3\xA9", false},
      {R"({"k":5})", kText, "d", true},
      {R"({"k":null})", kText, "d", true},
      {R"({"k":[1]})", kText, "d", false},
      {R"({"other":1})", kText, "d", false},
      {R"([1,2])", kText, "d", true},
      {R"("just text")", kText, "d", true},
      {R"({"k":null})", kUInt64, "0", false},
      {R"({"k":true})", kUInt64, "1", false},
      {R"({"k":7.9})", kUInt64, "7", false},
      {R"({"k":18446744073709551615})", kUInt64, "18446744073709551615", false},
      {R"({"k":-1})", kUInt64, "99", true},
      {R"({"k":"5"})", kUInt64, "99", true},
      {R"({"k":4294967295})", kUInt32, "4294967295", false},
      {R"({"k":4294967296})", kUInt32, "99", true},
      {R"({"k":-3})", kInt32, "-3", false},
      {R"({"k":"5"})", kInt32, "99", false},
      {R"({"k":2147483648})", kInt32, "99", false},
      {R"({"k":2})", kBool, "true", false},
      {R"({"k":"true"})", kBool, "false", false},
      {R"({"k":"10000000"})", kTime, "1", false},
      {R"({"k":"-10000000"})", kTime, "-1", false},
      {R"({"k":5})", kTime, "5", false},
      {R"({"k":"soon"})", kTime, "0", false},
      {R"({"k":null})", kTime, "0", false},
      {R"({"k":-5})", kTime, "42", true},
      {R"({"k":4294967296})", kTime, "42", true},
      {R"({"k":{"x":[1]}})", kJson, R"({"x":[1]})", false},
      {R"({})", kJson, R"("d")", false},
      {R"({"k":["a",1,true,null]})", kTexts, "a,1,true,", false},
      {R"({"k":{"b":"2","a":"1"}})", kTexts, "1,2", false},
      {R"({"k":["a",[1]]})", kTexts, "d", true},
      {R"({"k":{"b":2,"a":1}})", kValues, "1,2", false},
      {R"({"k":"x"})", kValues, "", false},
      {R"({})", kValues, R"("d")", false},
  };
  // Each case reads through a fresh store so no earlier cache hides the file, and the log is
  // cleared first so the count belongs to this case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFileNow(File(), c.content);
    m_log.Clear();
    EXPECT_EQ(c.read(*FreshStore()), c.expected);
    EXPECT_EQ(m_log.Count(kLoadFailed), c.warns ? 1u : 0u);
  }
}

// With no file, reads give defaults, no file is created and nothing is logged; only the first Set
// creates it.
TEST_F(JsonStorageTest, MissingFileGivesDefaultsAndTheFirstWriteCreatesIt) {
  EXPECT_EQ(m_storage.Get("Name", "none"), "none");
  EXPECT_FALSE(m_storage.HasKey("Name"));
  EXPECT_TRUE(m_storage.GetKeys().empty());
  EXPECT_FALSE(fs::exists(File()));
  m_storage.Set("Name", "first");
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Name":"first"})", Velqa::JsonKind::Object));
  EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(JsonStorageTest, WritesEveryTypeInTheStyledUtf8Format) {
  m_storage.Set("Text", "caf\xC3\xA9");
  m_storage.Set("Chars", std::string("x"));
  m_storage.Set("U64", std::uint64_t{18446744073709551615u});
  m_storage.Set("U32", std::uint32_t{7});
  m_storage.Set("I32", std::int32_t{-7});
  m_storage.Set("I64", std::int64_t{-8000000000});
  m_storage.Set("Flag", true);
  m_storage.Set("Json", Velqa::ParseJson(R"({"a":[1]})", Velqa::JsonKind::Object));
  m_storage.Set("Time", DateTime{1, 0, false});
  m_storage.Set("Before1970", DateTime{-2, 0, false});
  m_storage.Set("Values", std::vector<Json::Value>{Json::Value(1), Json::Value("two")});
  m_storage.SetStringList("Texts", {"a", "b"});
  EXPECT_TRUE(m_log.Lines().empty());

  const std::string text = ReadText(File());
  // Pins the written layout: tab indentation, " : " between key and value, and é kept as raw UTF-8
  // bytes rather than escaped.
  EXPECT_NE(text.find("\n\t\"Text\" : \"caf\xC3\xA9\""), std::string::npos) << text;
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Text":"café","Chars":"x","U64":18446744073709551615,"U32":7,
      "I32":-7,"I64":-8000000000,"Flag":true,"Json":{"a":[1]},"Time":"10000000","Before1970":"-20000000",
      "Values":[1,"two"],"Texts":["a","b"]})", Velqa::JsonKind::Object));

  // A fresh store reads back what was written.
  auto reader = FreshStore();
  // Times round-trip through their text form, including seconds before 1970.
  EXPECT_EQ(reader->Get("Time", DateTime{}).seconds, 1);
  EXPECT_EQ(reader->Get("Before1970", DateTime{}).seconds, -2);
  EXPECT_EQ(reader->Get("Texts", std::vector<std::string>{}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reader->Get("U64", std::uint64_t{0}), 18446744073709551615u);
}

TEST_F(JsonStorageTest, EmptyFileIsDeletedByTheNextAccess) {
  m_storage.Set("Kept", "cached");
  WriteFileNow(File(), "");
  EXPECT_EQ(m_storage.Get("Kept", "none"), "cached") << "the cached document stays";
  EXPECT_EQ(m_log.Count("Failed to load settings. The file is empty!"), 1u);
  // The empty file is deleted, and the next Set writes the cached document together with the new
  // key.
  EXPECT_FALSE(fs::exists(File()));
  m_storage.Set("New", "value");
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Kept":"cached","New":"value"})", Velqa::JsonKind::Object));
}

TEST_F(JsonStorageTest, DamagedFileCostsItsAttemptsOnceAndTheNextWriteRepairsIt) {
  m_storage.Set("Kept", "cached");
  // A write time 1000 seconds ahead differs from any the store has seen, so the damaged file
  // counts as new to it.
  const time_t later = ::time(nullptr) + 1000;
  WriteFileNow(File(), "{\"Kept\": ");
  SetWriteTime(File(), later);
  FileOpens opens(File());
  EXPECT_FALSE(m_storage.LastLoadFailed());
  EXPECT_EQ(m_storage.Get("Kept", "none"), "cached");
  // The store makes twenty attempts, each opening the file, then logs the failure once.
  EXPECT_EQ(opens.Take(), 20) << "every attempt opens the file";
  EXPECT_EQ(m_log.Count(kLoadFailed), 1u);
  EXPECT_TRUE(m_storage.LastLoadFailed());
  // The same damaged file (size and write time) is not read again.
  EXPECT_EQ(m_storage.Get("Kept", "none"), "cached");
  EXPECT_TRUE(m_storage.HasKey("Kept"));
  EXPECT_TRUE(m_storage.LastLoadFailed()) << "it still failed";
  // The second twenty opens and log line come from this fresh store's attempts; m_storage did not
  // open the file again.
  EXPECT_EQ(FreshStore()->Get("Kept", "none"), "none") << "another store has not seen it yet";
  EXPECT_EQ(opens.Take(), 20);
  EXPECT_EQ(m_log.Count(kLoadFailed), 2u);
  // A change of either is a new file that gets its attempts.
  struct Change {
    const char* content;
    time_t written;
  };
  // The first change keeps the content and moves only the write time; the second keeps that time
  // and adds one byte, changing the size; either one costs a new round of attempts.
  for (const Change& change : {Change{"{\"Kept\": ", later + 1}, Change{"{\"Kept\":  ", later + 1}}) {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << change.content;  // in place: the watch stays on it
    SetWriteTime(File(), change.written);
    opens.Take();
    EXPECT_EQ(m_storage.Get("Kept", "none"), "cached");
    EXPECT_EQ(opens.Take(), 20) << change.content << " " << change.written;
  }
  // The Set writes the cached document over the damaged file.
  m_storage.Set("New", "value");
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Kept":"cached","New":"value"})", Velqa::JsonKind::Object));
  EXPECT_EQ(FreshStore()->Get("New", ""), "value");
  WriteFileNow(File(), R"({"Kept": "read"})");
  SetWriteTime(File(), later + 2);
  EXPECT_EQ(m_storage.Get("Kept", "none"), "read");
  EXPECT_FALSE(m_storage.LastLoadFailed()) << "a good read clears it";
}

TEST_F(JsonStorageTest, FileHoldingAnArray) {
  WriteFileNow(File(), "[1,2]");
  // A file holding an array: list writes are refused with kStoreFailed and the file is kept,
  // Remove and the key queries see no keys, and a plain text Set replaces the array with an
  // object.
  m_storage.SetStringList("List", {"a"});
  EXPECT_EQ(m_log.Count(kStoreFailed), 1u);
  EXPECT_EQ(ReadText(File()), "[1,2]") << "a list write leaves it alone";
  m_storage.Set("Values", std::vector<Json::Value>{Json::Value(1)});
  EXPECT_EQ(m_log.Count(kStoreFailed), 2u);
  EXPECT_FALSE(m_storage.Remove("List"));
  EXPECT_FALSE(m_storage.HasKey("List"));
  EXPECT_TRUE(m_storage.GetKeys().empty());
  EXPECT_EQ(ReadText(File()), "[1,2]");
  m_storage.Set("Text", "v");
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Text":"v"})", Velqa::JsonKind::Object));
}

TEST_F(JsonStorageTest, UnchangedFileIsNotReadAgain) {
  m_storage.Set("Key", "one");
  EXPECT_EQ(m_storage.Get("Key", ""), "one");
  // Content changed behind the store's back, but with an old write time.
  WriteFileNow(File(), R"({"Key":"two"})");
  // An old write time hides the changed content, and the store keeps its cached value; a time
  // after the last read makes it read again.
  SetWriteTime(File(), 1000000000);
  EXPECT_EQ(m_storage.Get("Key", ""), "one");
  SetWriteTime(File(), ::time(nullptr) + 1);
  EXPECT_EQ(m_storage.Get("Key", ""), "two");
  // A write reads the file again whatever its time.
  WriteFileNow(File(), R"({"Key":"three"})");
  SetWriteTime(File(), 1000000000);
  // A write rereads the file regardless of its time, so "three" survives beside the new key.
  m_storage.Set("Other", "x");
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"Key":"three","Other":"x"})", Velqa::JsonKind::Object));
}

// A write that changes nothing leaves the file (and its write time) alone; one
// that the file itself does not hold yet, whatever the store last cached, is stored.
TEST_F(JsonStorageTest, OnlyAWriteTheFileDoesNotHoldYetReplacesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> before;  // behind the store's back
    std::function<void(JsonStorage&)> write;
    const char* expected;  // the file's content afterwards; null: left as it was
  };
  const auto nothing = [](const fs::path&) {};
  // Every case starts from Text, Flag and List; a null expected value means the write must leave
  // the file's inode, write time and bytes as they were.
  const Case cases[] = {
      {"same text", nothing, [](JsonStorage& s) { s.Set("Text", "one"); }, nullptr},
      {"same flag", nothing, [](JsonStorage& s) { s.Set("Flag", true); }, nullptr},
      {"same list", nothing, [](JsonStorage& s) { s.SetStringList("List", {"a", "b"}); }, nullptr},
      {"missing key removed", nothing, [](JsonStorage& s) { s.Remove("Missing"); }, nullptr},
      {"other text", nothing, [](JsonStorage& s) { s.Set("Text", "two"); },
       R"({"Text":"two","Flag":true,"List":["a","b"]})"},
      {"key removed", nothing, [](JsonStorage& s) { s.Remove("Flag"); }, R"({"Text":"one","List":["a","b"]})"},
      {"cached value changed by another writer",
       [](const fs::path& file) { WriteFileNow(file, R"({"Text":"other","Flag":true,"List":["a","b"]})"); },
       [](JsonStorage& s) { s.Set("Text", "one"); }, R"({"Text":"one","Flag":true,"List":["a","b"]})"},
      {"file deleted", [](const fs::path& file) { fs::remove(file); }, [](JsonStorage& s) { s.Set("Text", "one"); },
       R"({"Text":"one","Flag":true,"List":["a","b"]})"},
      {"file damaged", [](const fs::path& file) { WriteFileNow(file, "{\"Text\": "); },
       [](JsonStorage& s) { s.Set("Text", "one"); }, R"({"Text":"one","Flag":true,"List":["a","b"]})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // No file and a fresh store for each case, so no state carries over between cases.
    fs::remove(File());
    auto store = FreshStore();
    store->Set("Text", "one");
    store->Set("Flag", true);
    store->SetStringList("List", {"a", "b"});
    test.before(File());
    const bool existed = fs::exists(File());
    // An old, known second marks the file, so an untouched file still shows it and a rewritten one
    // does not.
    if (existed) SetWriteTime(File(), 1000000000);
    const std::string content = existed ? ReadText(File()) : std::string();
    struct stat held {};
    if (existed) ASSERT_EQ(::stat(File().c_str(), &held), 0);
    test.write(*store);
    struct stat now {};
    ASSERT_EQ(::stat(File().c_str(), &now), 0);
    if (!test.expected) {
      // An unchanged inode shows the file was not replaced by a new one.
      EXPECT_EQ(now.st_ino, held.st_ino);
      EXPECT_EQ(now.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(ReadText(File()), content);
    } else {
      EXPECT_NE(now.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(test.expected, Velqa::JsonKind::Object));
    }
  }
}

// Another writer's file times come from a coarse clock: a change made just
// after a read can carry a time before that read's precise instant.
TEST_F(JsonStorageTest, AChangeRightAfterAReadIsReadNext) {
  // Each round rewrites the file right after the previous read; three hundred rounds make it
  // likely that a change shares the clock tick of the read before it.
  for (int round = 0; round < 300; ++round) {
    std::ofstream(File(), std::ios::trunc) << R"({"Key":)" << round << "}";
    ASSERT_EQ(m_storage.Get("Key", -1), round);
  }
}

TEST_F(JsonStorageTest, RemoveHasKeyAndKeys) {
  m_storage.Set("A", "1");
  m_storage.Set("B.C", "2");
  EXPECT_EQ(m_storage.GetKeys(), (std::vector<std::string>{"A", "B.C"})) << "dotted keys are flat";
  EXPECT_TRUE(m_storage.HasKey("B.C"));
  EXPECT_FALSE(m_storage.Remove("A"));
  EXPECT_FALSE(m_storage.HasKey("A"));
  EXPECT_EQ(ParseFile(File()), Velqa::ParseJson(R"({"B.C":"2"})", Velqa::JsonKind::Object));
  EXPECT_FALSE(m_storage.Remove("Missing"));
  // A key with a NUL inside is removed whole, not only a key named by its start.
  const std::string withNul("K\0tail", 6);
  m_storage.Set("K", "short");
  m_storage.Set(withNul, "long");
  EXPECT_FALSE(m_storage.Remove(withNul));
  EXPECT_FALSE(m_storage.HasKey(withNul));
  EXPECT_EQ(m_storage.Get("K", ""), "short");
}

TEST_F(JsonStorageTest, CopiesAndStoresOfOtherFilesShareTheMutex) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Velqa::JsonMutexName(Velqa::GetModulePath(nullptr)).c_str());
  ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the store made it already";
  // A zero timeout succeeds only if no other thread or process holds the mutex.
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  // Re-entrant for this thread: a store used while the mutex is held does not block.
  m_storage.Set("Key", "value");
  // The copy reads the same file and shares the held mutex without blocking.
  JsonStorage copy = m_storage;
  EXPECT_EQ(copy.Get("Key", ""), "value");
  // Another thread waits for it.
  auto other = std::async(std::launch::async, [this] {
    JsonStorage store;
    store.SetFilePath(L"C:\\ProgramData\\other.json");
    store.Set("Key", "other");
    return std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto released = std::chrono::steady_clock::now();
  ReleaseMutex(mutex);
  // The other thread cannot finish before the release at 685.
  EXPECT_GE(other.get(), released);
  CloseHandle(mutex);
}

// Only the letters a to z of the lower-cased path are kept, dropping digits, punctuation, spaces
// and É, and a fixed suffix follows: "C:\Apps\Svc1\run.exe" gives "cappssvcrunexe".
TEST(JsonMutexName, LettersOfTheLowerCasedExecutablePath) {
  EXPECT_EQ(Velqa::JsonMutexName(L"C:\\Apps\\Svc1\\run.exe"), L"cappssvcrunexe{95583B5F-C5D3-4367-A417-1AF66B78536C}");
  EXPECT_EQ(Velqa::JsonMutexName(L"Z:\\W\u00c9rk 2\\T.EXE"), L"zwrktexe{95583B5F-C5D3-4367-A417-1AF66B78536C}");
}

class JsonStorageProcesses : public ::testing::Test {
 protected:
  JsonStorageProcesses() { Platform::SystemRoot(); }  // lays out the machine's folders

  fs::path File() const { return m_root.DriveC() / "ProgramData" / "store.json"; }
  static std::unique_ptr<ChildProcess> Child(std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(HelperProgram("settings_child"), args);
  }

  TempSystemRoot m_root;
};

// Twenty processes each set one key at the same time; all twenty surviving shows that each write
// rereads the file and merges under the mutex.
TEST_F(JsonStorageProcesses, TwentyWritersKeepEveryKey) {
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int i = 0; i < 20; ++i)
    writers.push_back(Child({"set", kWindowsPath, "Key" + std::to_string(i), "Value" + std::to_string(i)}));
  for (auto& writer : writers) {
    // The helper prints every log line, so empty output means nothing was logged.
    EXPECT_EQ(writer->ReadAll(), "") << "nothing logged";
    EXPECT_EQ(writer->Wait(), 0);
  }
  const Json::Value stored = ParseFile(File());
  EXPECT_EQ(stored.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stored["Key" + std::to_string(i)], "Value" + std::to_string(i));
}

TEST_F(JsonStorageProcesses, ValueWrittenByAnotherProcessIsReadNext) {
  JsonStorage mine;
  mine.SetFilePath(L"C:\\ProgramData\\store.json");
  // The first read finds no file; after a helper process writes, the same store must see the new
  // value.
  EXPECT_EQ(mine.Get("Key", "none"), "none");
  EXPECT_EQ(Child({"set", kWindowsPath, "Key", "theirs"})->Wait(), 0);
  EXPECT_EQ(mine.Get("Key", "none"), "theirs");
  mine.Set("Mine", "mine");
  // The helper prints "value=" followed by what it read.
  EXPECT_EQ(Child({"get", kWindowsPath, "Mine"})->ReadAll(), "value=mine\n");
}

TEST_F(JsonStorageProcesses, KilledMutexOwnerLeavesItAbandoned) {
  WriteFileNow(File(), R"({"Key":"value"})");
  // Like the service, this process keeps the helpers' settings mutex open.
  const std::wstring helper = Platform::ToWindowsPath(HelperProgram("settings_child"));
  // This handle keeps the named mutex in existence after the holder dies.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Velqa::JsonMutexName(helper).c_str());
  ASSERT_NE(mutex, nullptr);
  auto holder = Child({"hold"});
  std::string line;
  ASSERT_TRUE(holder->ReadLine(line));
  ASSERT_EQ(line, "held");
  // The reader starts while the holder owns the mutex, waits on it, and gets it only through the
  // kill, which it logs as abandoned before reading.
  auto reader = Child({"get", kWindowsPath, "Key"});
  holder->Kill();
  holder->Wait();
  EXPECT_EQ(reader->ReadAll(),
            "log: State of json mutex is abandoned. Owning thread did not release it before terminating.\n"
            "value=value\n");
  // A later reader logs nothing, since ownership of the abandoned mutex was already taken over.
  EXPECT_EQ(Child({"get", kWindowsPath, "Key"})->ReadAll(), "value=value\n");
  CloseHandle(mutex);
}

// The writer is a fork of this process, traced: it is stopped at each of its
// system calls in turn, and at every stop the file must hold a whole document
// with the last value it reported or the one it is storing, as a writer killed
// there would leave it. It reports every value it has stored through a pipe.
TEST_F(JsonStorageProcesses, WriterStoppedAtAnySystemCallLeavesAWholeFile) {
  // The 16 KiB padding makes the document large, and at every stop it must still be there whole.
  const std::string padding(16 * 1024, 'p');
  WriteFileNow(File(), R"({"Padding":")" + padding + R"(","Counter":0})");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_NONBLOCK), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(report[0]);
    JsonStorage store;
    store.SetFilePath(L"C:\\ProgramData\\store.json");
    // Read before tracing starts, so the first stored value follows the file's counter: 0 becomes
    // 1.
    const std::uint64_t first = store.Get("Counter", std::uint64_t{0}) + 1;
    // PTRACE_TRACEME followed by SIGSTOP hands control to the parent before the first Set.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) ::_exit(1);
    for (std::uint64_t value = first;; ++value) {
      store.Set("Counter", value);
      // Reported only after the Set returns, so the file may be one ahead of the last report but
      // never behind it.
      if (::write(report[1], &value, sizeof value) != sizeof value) ::_exit(1);
    }
  }
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSTOPPED(status));
  // TRACESYSGOOD marks system-call stops as SIGTRAP|0x80 so they can be told from real signals;
  // EXITKILL ends the writer if this process dies.
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, writer, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  std::uint64_t confirmed = 0, value = 0;
  int stops = 0;
  // The loop runs until the writer has reported storing 3.
  for (int pending = 0; confirmed < 3;) {
    // pending passes on the signal from a signal stop; after a system-call stop it is zero.
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, writer, nullptr, pending), 0);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended: " << status;
    // A signal stop passes its signal on; a system-call stop is where a kill could land.
    pending = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    if (pending != 0) continue;
    ++stops;
    while (::read(report[0], &value, sizeof value) == sizeof value) confirmed = value;
    const Json::Value file = ParseFile(File());
    ASSERT_EQ(file["Padding"], padding) << "stop " << stops;
    const std::uint64_t stored = file["Counter"].asUInt64();
    // With confirmed at 2, for example, the file may hold 2 or 3.
    ASSERT_TRUE(stored == confirmed || stored == confirmed + 1) << stored << " after " << confirmed;
  }
  // More than twenty checked stops make sure the file was examined at many points of the write.
  EXPECT_GT(stops, 20);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(report[0]);
  // After the kill the file still parses and keeps a counter of at least 3.
  EXPECT_GE(ParseFile(File())["Counter"].asUInt64(), 3u);
}
