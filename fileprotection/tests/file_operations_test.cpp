// The file-operations table and handler over the stand-in real-time module, on
// real files of a fresh machine.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/di_objects.h"
#include "fileprotection/file_operations.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/testing/child_process.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::FileOperations;
using Velqa::FileContextPtr;
using Velqa::FileOperationsHandlerV2;
using Velqa::Tarvex::DiObjects;

// Turns a pointer into the integer form in which the recording module journals addresses, so
// expected arguments compare numerically.
Json::UInt64 Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

class FileOperationsTest : public RtpMachine {
 protected:
  void SetUp() override {
    // Each test gets C:\Data\bad.bin holding the ten bytes "0123456789", and later checks rely on
    // that size and those offsets.
    fs::create_directories(m_root.DriveC() / "Data");
    EngineTesting::WriteFile(m_root.DriveC() / "Data" / "bad.bin", "0123456789");
  }
  bool Exists(const std::string& name) const { return fs::exists(m_root.DriveC() / "Data" / name); }
  // The last journal line of the export.
  Json::Value Last(const std::string& call) const {
    // Journal gives the recorded lines for one export. With no calls, Last returns null, whose
    // "args" has size 0, so the size assertion fails cleanly.
    const auto lines = Journal(call);
    return lines.empty() ? Json::Value() : lines.back();
  }
  bool Open(FileOperationsHandlerV2& handler, FileContextPtr& context, ShareMode share, std::uint32_t& error,
            const std::string& path = "C:\\Data\\bad.bin") {
    // Fixes read mode, open-existing, normal not-indexed attributes and no file flags, so only the
    // path and the sharing vary.
    return handler.Open(path, context, OpenModeRead, OpenFlagsOpenExisting, share, FileAttributesNormalNotIndexed,
                        FileFlagsNone, error);
  }
};

TEST_F(FileOperationsTest, EveryTransformationReachesTheModuleAsItExpects) {
  // Loads the recording variant, whose file exports journal every argument they receive.
  auto sdk = Bind("onaccess_recording.dll");
  FileOperationsHandlerV2 handler(BuildFileOperationsTable(sdk.get()));
  const std::string path = "C:\\Data\\bad.bin";
  FileContextPtr file;
  std::uint32_t error = 99;
  // Delete-on-close marks the file to go when its last context is released, and the end of the
  // test checks that.
  ASSERT_TRUE(handler.Open(path, file, OpenModeRead, OpenFlagsOpenExisting, ShareModeAll,
                           FileAttributesNormalNotIndexed, FileFlagsDeleteOnClose, error))
      << error;
  EXPECT_EQ(error, 0u);
  {  // The context output moves to the end.
    // The seven journaled arguments follow Open's own order: path, then the numeric forms of mode,
    // open flag, share, attributes and file flags, then the context output, which is only checked
    // to be nonzero.
    const Json::Value args = Last("RtpOpenFileV3")["args"];
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0].asString(), path);
    EXPECT_EQ(args[1].asUInt(), 0x80000000u);
    EXPECT_EQ(args[2].asUInt(), 1u);
    EXPECT_EQ(args[3].asUInt(), 7u);
    EXPECT_EQ(args[4].asUInt(), 1152u);
    EXPECT_EQ(args[5].asUInt(), 32u);
    EXPECT_NE(args[6].asUInt64(), 0u);
  }
  // Every later export receives this context address as its first argument.
  const Json::UInt64 raw = Address(file.get());
  // Starting position at 77 lets the final check of 0 prove that Tell wrote through its output.
  std::uint64_t position = 77, length64 = 0, sizeValue = 64;
  std::uint32_t length32 = 0;
  char buffer[64] = {};
  char shortBuffer[4] = {};
  std::string into(64, '\0');
  // Passed to both lock and unlock, but it appears in neither expected argument list.
  const std::uint64_t lockD = 5;

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* exportName;
    // Expected entries that are null stand for addresses the handler owns, such as a copy or a new
    // context, and only their count is checked.
    std::vector<Json::Value> expected;  // null: an address the handler owns
    bool succeeds;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"tell asks for a seek of 0 from the current position",
       [&] { return handler.Tell(file, position, error); }, "RtpSeekFileV3",
       {raw, 0, 1, Address(&position)}, true, 0},
      {"seek has no position output", [&] { return handler.Seek(file, 4, 0, error); }, "RtpSeekFileV3",
       {raw, 4, 0, 0}, true, 0},
      {"lock joins B's low half below C",
       [&] { return handler.Lock(file, 7, 0xFFFFFFFF00000002ull, 3, lockD, error); }, "RtpFileLockV3",
       {raw, 7, Json::UInt64(0x0000000300000002ull)}, false, 50},
      {"unlock joins A below B's low half and passes B",
       [&] { return handler.Unlock(file, 0x500000004ull, 0xAAAA00000006ull, lockD, error); }, "RtpFileUnlockV3",
       {raw, Json::UInt64(0x0000000600000004ull), Json::UInt64(0xAAAA00000006ull)}, false, 50},
      {"duplicate keeps the process handles and the inherit flag",
       [&] {
         // The copy is released when the lambda returns, and its close is the one counted before
         // the final reset.
         FileContextPtr copy;
         return handler.DuplicateFileContext(reinterpret_cast<HANDLE>(0x11), file, reinterpret_cast<HANDLE>(0x22),
                                             copy, 0x80000000u, true, 9, error);
       },
       "RtpDuplicateFileContextV3", {raw, Json::Value(), 0x80000000u, 9}, true, 0},
      {"short path hands on the buffer itself",
       [&] { return handler.GetFileShortPath(file, buffer, sizeof buffer, &length64, error); }, "RtpGetShortPathV3",
       {raw, Address(buffer), 64, Address(&length64)}, true, 0},
      {"file name widens the size and reports the length even on failure",
       [&] { return handler.GetFileName(file, shortBuffer, sizeof shortBuffer, &length32, error); },
       "RtpGetFileNameV3", {raw, Address(shortBuffer), 4, Json::Value()}, false, 122},
      {"file name into passes the size and its address",
       [&] { return handler.GetFileNameInto(file, into, &sizeValue, error); }, "RtpGetFileNameV3",
       {raw, Address(into.data()), 64, Address(&sizeValue)}, true, 0},
      {"query information gets the address of a copy",
       [&] { return handler.QueryInformation(file, 1, 42, 3, buffer, error); }, "RtpQueryFileInformationV3",
       {raw, 1, Json::Value(), 3, Address(buffer)}, false, 50},
      {"security info is passed on", [&] { return handler.GetSecurityInfo(file, 1, 2, 3, 4, error); },
       "RtpGetFileSecurityInfoV3", {raw, 1, 2, 3, 4}, false, 50},
      {"remove hands the error on", [&] { return handler.Remove(file, error, 9); }, "RtpRemoveFileV3",
       {raw, Address(&error), 9}, true, 0},
      {"delete disposition", [&] {
         // One byte set to 1 under the disposition class reaches the module as class 4 with a
         // handler-owned data pointer and length 1.
         const std::uint8_t yes = 1;
         return handler.SetInformation(file, kDispositionInformationClass, &yes, 1, error);
       },
       "RtpSetFileInformationV3", {raw, 4, Json::Value(), 1}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting error to 99 before each case exposes any call that leaves its status unwritten.
    error = 99;
    EXPECT_EQ(c.call(), c.succeeds);
    EXPECT_EQ(error, c.status);
    const Json::Value args = Last(c.exportName)["args"];
    ASSERT_EQ(args.size(), c.expected.size());
    for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
      if (c.expected[i].isNull()) continue;
      // Reading both sides as UInt64 covers small numbers and addresses alike.
      EXPECT_EQ(args[i].asUInt64(), c.expected[i].asUInt64()) << "argument " << i;
    }
  }
  // Outputs come from the module through the passed addresses: position ends at 0, both name
  // lengths equal the 15-character path, and the short-path buffer holds the path.
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(length32, path.size());
  EXPECT_EQ(sizeValue, path.size());
  EXPECT_STREQ(buffer, path.c_str());

  // A failed change-journal query leaves zeros, whatever the module wrote.
  Config(R"({"status": {"RtpGetUsnDataV3": 5}})");
  // Filling with 0xAB makes the zero check prove that the handler cleared both records after the
  // failure.
  unsigned char first[16], second[16];
  std::memset(first, 0xAB, sizeof first);
  std::memset(second, 0xAB, sizeof second);
  EXPECT_FALSE(handler.GetUsnData(file, first, second, 0, error));
  EXPECT_EQ(error, 5u);
  // ORing the first and last byte of each record is zero only if all four are zero.
  EXPECT_EQ(first[0] | first[15] | second[0] | second[15], 0);

  // The two operations the module never sees.
  EXPECT_FALSE(handler.UnsupportedOperation(file, 1, error));
  // The unsupported operation answers 50 and the no-operation answers 0, without any export call.
  EXPECT_EQ(error, 50u);
  EXPECT_TRUE(handler.NoOperation(file, error, 1));
  EXPECT_EQ(error, 0u);

  // The file was marked for deletion above: it goes with the last context, closed once.
  const auto closed = Journal("RtpCloseFileV3").size();  // the duplicate's
  file.reset();
  EXPECT_EQ(Journal("RtpCloseFileV3").size(), closed + 1);
  EXPECT_FALSE(Exists("bad.bin"));
}

TEST_F(FileOperationsTest, ARealFileIsReadSoughtAndSized) {
  auto sdk = Bind();
  FileOperationsHandlerV2 handler(BuildFileOperationsTable(sdk.get()));
  FileContextPtr file;
  std::uint32_t error = 0;
  ASSERT_TRUE(Open(handler, file, ShareModeAll, error)) << error;
  // The context exposes the path and its length of 15, which excludes any terminator.
  EXPECT_STREQ(file->path, "C:\\Data\\bad.bin");
  EXPECT_EQ(file->pathLength, 15u);
  std::uint64_t size = 0, done = 0, position = 0;
  ASSERT_TRUE(handler.GetSize(file, size, error));
  EXPECT_EQ(size, 10u);
  // Origin 2 seeks from the end: 10 - 4 = 6, so the 8-byte read gets the remaining 4 bytes and
  // done is 4.
  ASSERT_TRUE(handler.Seek(file, -4, 2, error));
  ASSERT_TRUE(handler.Tell(file, position, error));
  EXPECT_EQ(position, 6u);
  char data[8] = {};
  ASSERT_TRUE(handler.Read(file, data, sizeof data, &done, error));
  EXPECT_EQ(std::string(data, done), "6789");
  // Writing through a context opened for reading fails with the platform's error.
  EXPECT_FALSE(handler.Write(file, data, 1, &done, error));
  EXPECT_EQ(error, 5u);
  std::uint32_t attributes = 0;
  EXPECT_TRUE(handler.GetAttributes(file, attributes, error));
  // Only checks that the attributes are not all ones.
  EXPECT_NE(attributes, 0xFFFFFFFFu);

  // A missing file and a new one over an existing file.
  FileContextPtr other;
  EXPECT_FALSE(Open(handler, other, ShareModeAll, error, "C:\\Data\\missing.bin"));
  // The missing file fails with 2.
  EXPECT_EQ(error, 2u);
  EXPECT_FALSE(handler.Open("C:\\Data\\bad.bin", other, OpenModeWrite, OpenFlagsCreateNew, ShareModeAll,
                            FileAttributesNormal, FileFlagsNone, error));
  // Creating a new file over an existing one fails with 80 and leaves no context.
  EXPECT_EQ(error, 80u);
  EXPECT_FALSE(other);
}

TEST_F(FileOperationsTest, SharingHoldsAcrossProcessesAndUntilTheLastOwnerLetsGo) {
  auto sdk = Bind();
  FileOperationsHandlerV2 handler(BuildFileOperationsTable(sdk.get()));
  std::uint32_t error = 0;
  FileContextPtr file;
  {
    // Another process holds the file with no sharing. Reading its "held" line ensures the open
    // below runs only while the file is held.
    Platform::Testing::ChildProcess holder(Platform::Testing::HelperProgram("file_hold"), {"C:\\Data\\bad.bin"},
                                           true);
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line));
    ASSERT_EQ(line, "held");
    // Even full sharing cannot open a file another process holds exclusively: the open fails with
    // 32.
    EXPECT_FALSE(Open(handler, file, ShareModeAll, error));
    EXPECT_EQ(error, 32u);
    // Ending the helper's input stops its read loop, so it closes the file and exits with 0.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
  }
  ASSERT_TRUE(Open(handler, file, ShareModeRead, error)) << error;
  // Both pointers share one context, so dropping one keeps the file open and the exclusive open
  // fails until second goes.
  FileContextPtr second = file;
  file.reset();
  FileContextPtr exclusive;
  EXPECT_FALSE(Open(handler, exclusive, ShareModeNone, error));
  EXPECT_EQ(error, 32u);
  second.reset();
  EXPECT_TRUE(Open(handler, exclusive, ShareModeNone, error)) << error;
  // Two owners and the failed opens still produce just one close, made when the last owner let go.
  EXPECT_EQ(Journal("RtpCloseFileV3").size(), 1u);

  // Reopen opens the file again: a second context that keeps it until it goes.
  FileContextPtr reopened;
  // The exclusive context must go first, or the shared open below would be refused.
  exclusive.reset();
  ASSERT_TRUE(Open(handler, file, ShareModeAll, error));
  // Reopen yields an independent second context on the same file.
  ASSERT_TRUE(handler.Reopen(file, reopened, OpenModeRead, ShareModeAll, FileAttributesNormal, FileFlagsNone, error));
  const std::uint8_t yes = 1;
  ASSERT_TRUE(handler.SetInformation(file, kDispositionInformationClass, &yes, 1, error));
  file.reset();
  // The file is marked for deletion through the first context, but it survives until the reopened
  // context is released too.
  EXPECT_TRUE(Exists("bad.bin"));
  reopened.reset();
  EXPECT_FALSE(Exists("bad.bin"));
}

TEST_F(FileOperationsTest, TheTableAndTheHandlerAnswerForWhatIsMissing) {
  auto sdk = Bind();
  FileOperationsTableV2 table = BuildFileOperationsTable(sdk.get());
  std::uint32_t error = 0;
  // A null pair context: 87; entries 0 and 10 answer without the module.
  FileOperationsContextV2* opened = nullptr;
  // Entries are called directly with a null pair context, and Open then fails with 87.
  EXPECT_FALSE(reinterpret_cast<Functions::Open>(table.entries[EntryOpen].function)(
      nullptr, "C:\\Data\\bad.bin", &opened, OpenModeRead, 1, 7, 0, 0, &error));
  EXPECT_EQ(error, 87u);
  // Close with a null context only reports failure.
  EXPECT_FALSE(reinterpret_cast<Functions::Close>(table.entries[EntryClose].function)(nullptr, &opened));
  EXPECT_FALSE(reinterpret_cast<Functions::NotSupported>(table.entries[EntryNotSupported].function)(nullptr, nullptr,
                                                                                                   0, &error));
  EXPECT_EQ(error, 50u);
  EXPECT_TRUE(reinterpret_cast<Functions::NoOperation>(table.entries[EntryNoOperation].function)(nullptr, nullptr,
                                                                                                &error, 0));
  EXPECT_EQ(error, 0u);

  // Missing entries: 126 for the first 24 operations, 1626 for the last two.
  table.entries[EntryOpen] = {};
  table.entries[EntryGetFileNameInto] = {};
  // The handler copies the edited table. Open fails on the missing entry without touching the
  // module, and GetFileNameInto on the resulting empty context still reports its missing-entry
  // code.
  FileOperationsHandlerV2 handler(table);
  FileContextPtr file;
  EXPECT_FALSE(Open(handler, file, ShareModeAll, error));
  EXPECT_EQ(error, 126u);
  std::string buffer(8, '\0');
  std::uint64_t size = buffer.size();
  EXPECT_FALSE(handler.GetFileNameInto(file, buffer, &size, error));
  EXPECT_EQ(error, 1626u);
}

// What the stand-in module makes of the values the table only passes on.
TEST_F(FileOperationsTest, TheModuleGivesTheOpenValuesTheirWindowsMeaning) {
  auto sdk = Bind();
  FileOperationsHandlerV2 handler(BuildFileOperationsTable(sdk.get()));
  std::uint32_t error = 0;
  std::uint64_t done = 0;
  char data[16] = {};

  // Create new makes the file; write access writes it, read access does not read it.
  FileContextPtr created;
  // The file is created with write access and no sharing.
  ASSERT_TRUE(handler.Open("C:\\Data\\new.bin", created, OpenModeWrite, OpenFlagsCreateNew, ShareModeNone,
                           FileAttributesNormal, FileFlagsNone, error))
      << error;
  std::string text = "written";
  ASSERT_TRUE(handler.Write(created, text.data(), text.size(), &done, error)) << error;
  EXPECT_EQ(done, text.size());
  // Reading through the write-only context fails with 5.
  EXPECT_FALSE(handler.Read(created, data, sizeof data, &done, error));
  EXPECT_EQ(error, 5u);
  created.reset();
  EXPECT_EQ(EngineTesting::ReadFile(m_root.DriveC() / "Data" / "new.bin"), "written");

  // All access reads and writes one context; the file flag asks for nothing by itself.
  FileContextPtr all;
  // Delete-on-close is requested here, yet the file still exists with its content after release.
  ASSERT_TRUE(handler.Open("C:\\Data\\new.bin", all, OpenModeAll, OpenFlagsOpenExisting, ShareModeAll,
                           FileAttributesNormal, FileFlagsDeleteOnClose, error))
      << error;
  ASSERT_TRUE(handler.Read(all, data, sizeof data, &done, error)) << error;
  EXPECT_EQ(std::string(data, done), "written");
  text = "!";
  // After reading 7 bytes, the write lands at offset 7 and appends, giving "written!".
  ASSERT_TRUE(handler.Write(all, text.data(), text.size(), &done, error)) << error;
  // Without a change journal both records are zeros.
  unsigned char first[16], second[16];
  std::memset(first, 0xAB, sizeof first);
  std::memset(second, 0xAB, sizeof second);
  ASSERT_TRUE(handler.GetUsnData(all, first, second, 0, error)) << error;
  const unsigned char zeros[16] = {};
  EXPECT_EQ(std::memcmp(first, zeros, 16) | std::memcmp(second, zeros, 16), 0);
  // Lock, unlock and security queries are not supported.
  EXPECT_FALSE(handler.Lock(all, 0, 0, 1, 0, error));
  EXPECT_EQ(error, 50u);
  EXPECT_FALSE(handler.SetSecurityInfo(all, 1, 2, 3, 4, 5, 6, error));
  EXPECT_EQ(error, 50u);
  all.reset();
  EXPECT_EQ(EngineTesting::ReadFile(m_root.DriveC() / "Data" / "new.bin"), "written!");

  // An open flag that is neither is refused.
  FileContextPtr none;
  // Open flag value 3 fails with 87 and leaves no context.
  EXPECT_FALSE(handler.Open("C:\\Data\\new.bin", none, OpenModeRead, static_cast<OpenFlags>(3), ShareModeAll,
                            FileAttributesNormal, FileFlagsNone, error));
  EXPECT_EQ(error, 87u);
  EXPECT_FALSE(none);
}

TEST_F(FileOperationsTest, SetupBuildsTheTableOnceAndOnlyWithTheModule) {
  FileOperationsTableV2 table;
  // Filling with 0x5A makes the zero comparison prove that Setup overwrote the whole table.
  std::memset(&table, 0x5A, sizeof table);
  // With false, Setup zeroes the table and registers no handler.
  Velqa::SetupFileOperations(table, false);
  const FileOperationsTableV2 zero{};
  EXPECT_EQ(std::memcmp(&table, &zero, sizeof table), 0);
  EXPECT_FALSE(DiObjects::Get<FileOperationsHandlerV2>());

  try {
    // Asking for the table with no registered binding throws invalid_argument.
    Velqa::SetupFileOperations(table, true);
    ADD_FAILURE() << "built without a binding";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The real-time protection SDK client should not be empty");
  }

  auto sdk = Bind();
  DiObjects::Register(sdk);
  // Once the binding is registered, every entry gets the binding as its context and a function,
  // and a handler is registered.
  Velqa::SetupFileOperations(table, true);
  for (const auto& pair : table.entries) {
    EXPECT_EQ(pair.context, sdk.get());
    EXPECT_NE(pair.function, nullptr);
  }
  const auto handler = DiObjects::Get<FileOperationsHandlerV2>();
  ASSERT_TRUE(handler);
  FileContextPtr file;
  std::uint32_t error = 0;
  EXPECT_TRUE(Open(*handler, file, ShareModeAll, error)) << error;

  // Once built, neither the table nor the handler is built again.
  FileOperationsTableV2 later{};
  // The later call with false neither fills the table nor unregisters the existing handler.
  Velqa::SetupFileOperations(later, false);
  EXPECT_EQ(DiObjects::Get<FileOperationsHandlerV2>(), handler);
  EXPECT_EQ(std::memcmp(&later, &zero, sizeof later), 0);
}

}  // namespace
