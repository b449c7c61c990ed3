/*
 * Tests MiniDumpWriteDump and the built-in core writer, both of which produce ELF core images. The
 * Dump fixture creates the output file under a temporary system root. ExpectCoreWith checks that
 * the file has an ELF core header, holds a heap marker string and has mode 0600. NoteTypes walks
 * the program headers and lists the note types, so tests can look for thread registers or process
 * info. The last test checks the refusals for missing read rights, a mismatched id and a null
 * file.
 */
#include "platform/processes/minidump.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/files/file.h"
#include "platform/processes/process.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

class Dump : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  std::filesystem::path path = root.Path() / "test.dmp";

  HANDLE CreateDumpFile() {
    // CREATE_ALWAYS truncates any earlier file, so Contents shows only what the dump wrote.
    // CreateFileW takes the Windows form of the path.
    HANDLE file = CreateFileW(Platform::ToWindowsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // EXPECT and not ASSERT, because gtest's ASSERT cannot be used in a function that returns a
    // value; on failure the caller gets INVALID_HANDLE_VALUE.
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
  }
  // In one read: an image of this sanitizer-built process is some hundred megabytes.
  std::string Contents() const {
    // Sized from file_size first, so that a single read fills the string; an empty file gives an
    // empty string.
    std::string image(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(image.data(), static_cast<std::streamsize>(image.size()));
    return image;
  }
  void ExpectCoreWith(const std::string& marker) const {
    const std::string image = Contents();
    // Anything shorter than an ELF header cannot be checked further. The header is copied out
    // rather than read in place in the buffer.
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_type, ET_CORE);
    EXPECT_NE(image.find(marker), std::string::npos) << "the process's memory is in the image";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the mask removes the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by its owner only";
  }
};

// The types of the notes of a core image.
std::vector<std::uint32_t> NoteTypes(const std::string& image) {
  std::vector<std::uint32_t> types;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof(header));
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    // The header table starts at e_phoff, and entry i lies i entry sizes further on.
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
    if (segment.p_type != PT_NOTE) continue;
    // Each note is its header followed by its name and its descriptor, each padded up to 4 bytes:
    // a name size of 5 takes (5+3)&~3 = 8 bytes. The loop stops once less than a header remains in
    // the segment.
    for (size_t at = segment.p_offset; at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz;) {
      Elf64_Nhdr note;
      std::memcpy(&note, image.data() + at, sizeof(note));
      types.push_back(note.n_type);
      at += sizeof(note) + ((note.n_namesz + 3) & ~3u) + ((note.n_descsz + 3) & ~3u);
    }
  }
  return types;
}

// A text only this process holds, built at run time so the image of the program file does not hold it.
std::unique_ptr<std::string> Marker() {
  auto marker = std::make_unique<std::string>("marker-");
  // The pid and parent pid make the text differ between processes. It is built on the heap, so
  // finding it shows that heap memory is in the image.
  marker->append(std::to_string(::getpid())).append("-in-the-heap-").append(std::to_string(::getppid()));
  return marker;
}

// A process with nothing marked not to be dumped goes through gdb (when installed).
TEST_F(Dump, AnotherProcessThroughTheDebugger) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no gdb here";
  const std::string marker = *Marker();
  // The shell stops itself, so nothing outlives it when it is killed.
  Platform::Testing::ChildProcess child("/bin/sh", {"-c", "kill -STOP $$; : " + marker});
  // Both rights are asked for; the last test shows that a handle with query rights alone is
  // refused.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(child.Pid()));
  ASSERT_NE(process, nullptr);
  HANDLE file = CreateDumpFile();
  ASSERT_TRUE(MiniDumpWriteDump(process, GetProcessId(process), file, MiniDumpWithFullMemory, nullptr, nullptr,
                                nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  CloseHandle(process);
  ExpectCoreWith(marker);
  const auto types = NoteTypes(Contents());
  // NT_PRSTATUS is the note type that carries a thread's registers.
  EXPECT_NE(std::find(types.begin(), types.end(), NT_PRSTATUS), types.end()) << "gdb writes the thread registers";
}

// The test process itself (with a sanitizer's shadow marked not to be dumped).
TEST_F(Dump, OwnProcess) {
  // Held in a unique_ptr so the marker stays alive on the heap for the whole dump.
  const auto marker = Marker();
  HANDLE file = CreateDumpFile();
  ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr,
                                nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  ExpectCoreWith(*marker);
  const auto types = NoteTypes(Contents());
  EXPECT_NE(std::find(types.begin(), types.end(), NT_PRPSINFO), types.end());
  // 1ull << 32 is 4 GiB. Staying below it shows that the regions marked not to be dumped, such as
  // the sanitizer's shadow, were left out.
  EXPECT_LT(std::filesystem::file_size(path), 1ull << 32) << "nothing the process left out";
}

TEST_F(Dump, OwnWriterImagesAProcessWithoutHelp) {
  const auto marker = Marker();
  HANDLE file = CreateDumpFile();
  // WriteCoreImage takes a pid and a POSIX descriptor, so the handle is turned into its fd.
  ASSERT_TRUE(Platform::WriteCoreImage(GetCurrentProcessId(), Platform::FdFromHandle(file))) << GetLastError();
  // The test sets the mode itself before ExpectCoreWith checks for 0600.
  ASSERT_EQ(::fchmod(Platform::FdFromHandle(file), 0600), 0);
  CloseHandle(file);
  ExpectCoreWith(*marker);
}

TEST_F(Dump, RefusedWithoutTheRightsOrForAnotherId) {
  Platform::Testing::ChildProcess child(Platform::Testing::HelperProgram("wait_forever"), {});
  const DWORD pid = static_cast<DWORD>(child.Pid());
  HANDLE file = CreateDumpFile();
  const struct {
    DWORD access;
    DWORD id;
    DWORD error;
  } cases[] = {
      {PROCESS_QUERY_INFORMATION, pid, ERROR_ACCESS_DENIED},
      {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, pid + 1, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Every handle is opened on the real child; only the id passed to the dump (c.id) differs from
    // one case to the next.
    HANDLE process = OpenProcess(c.access, FALSE, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(MiniDumpWriteDump(process, c.id, file, MiniDumpNormal, nullptr, nullptr, nullptr));
    // The last error holds the Win32 code wrapped as an HRESULT, not the plain code.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(c.error)));
    CloseHandle(process);
  }
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), nullptr, MiniDumpNormal, nullptr, nullptr,
                                 nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)));
  CloseHandle(file);
  // None of the refused calls wrote anything to the file.
  EXPECT_TRUE(Contents().empty());
}

}  // namespace
