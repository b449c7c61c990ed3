/*
 * Writes an ELF core image of a process into a disk-file handle for MiniDumpWriteDump. Regions
 * come from the process's smaps. A process with readable regions marked not to be dumped goes
 * straight to WriteCoreImage, which lays out an ELF header, one note segment and a load segment
 * per region, and copies memory through /proc/<pid>/mem. Other processes first try gdb's gcore and
 * fall back to WriteCoreImage. PrepareSelfDump builds ahead of time what WritePreparedSelfDump
 * needs to spawn the dump writer on this process.
 */
#include "platform/processes/minidump.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/processes/proc_file.h"
#include "platform/processes/process.h"

namespace Platform {
namespace {

constexpr const char* kGdb = "/usr/bin/gdb";
constexpr int kGdbSeconds = 600;

struct Region {
  std::uint64_t start;
  std::uint64_t end;
  bool read, write, execute;
  bool dump;    // content goes into the image
  bool kernel;  // the kernel's own pages
};

// The mappings of a process; content is left out where the process marked it
// not to be dumped, where it is not readable, and for the kernel's pages.
std::vector<Region> ReadRegions(DWORD pid) {
  std::vector<Region> regions;
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/smaps"));
  for (std::string line; std::getline(in, line);) {
    std::uint64_t start = 0, end = 0;
    char perms[8] = {};
    // Only a mapping's header line starts with two hex addresses and a permission string. The
    // VmFlags line that follows belongs to the last region read.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3) {
      const bool kernel = line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos;
      regions.push_back({start, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x', perms[0] == 'r' && !kernel,
                         kernel});
    } else if (line.starts_with("VmFlags:") && !regions.empty()) {
      // In VmFlags, dd marks a region not to be dumped and io marks a device mapping; either one
      // leaves the region's content out.
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;)
        if (flag == "dd" || flag == "io") regions.back().dump = false;
    }
  }
  return regions;
}

// Retries interrupted and short writes. A write of zero bytes counts as failure, so the loop
// cannot spin.
bool WriteAllAt(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n, size -= static_cast<size_t>(n), offset += n;
  }
  return true;
}

// An ELF note: the header, then the name CORE with its terminator padded from 5 to 8 bytes, then
// the descriptor padded to a multiple of 4, so a 10-byte descriptor gets 2 zero bytes.
void AddNote(std::string& notes, std::uint32_t type, const void* desc, size_t size) {
  const char name[] = "CORE";
  Elf64_Nhdr header{sizeof(name), static_cast<Elf64_Word>(size), type};
  notes.append(reinterpret_cast<const char*>(&header), sizeof(header));
  notes.append(name, sizeof(name));
  notes.append((4 - sizeof(name) % 4) % 4, '\0');
  notes.append(static_cast<const char*>(desc), size);
  notes.append((4 - size % 4) % 4, '\0');
}

std::string ProcessInfoNotes(DWORD pid) {
  elf_prpsinfo info{};
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadProcFile(proc + "/stat");
  // The name lies between the first '(' and the last ')', since a name may itself hold
  // parentheses. The state letter follows the closing one after a blank.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string name = stat.substr(open + 1, close - open - 1);
    // Copies stop one byte short of each field, and info was zeroed, so every string stays
    // terminated.
    std::strncpy(info.pr_fname, name.c_str(), sizeof(info.pr_fname) - 1);
    if (close + 2 < stat.size()) info.pr_sname = stat[close + 2];
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
    info.pr_ppid = ppid;
  }
  info.pr_pid = static_cast<int>(pid);
  std::string args = ReadProcFile(proc + "/cmdline");
  std::replace(args.begin(), args.end(), '\0', ' ');
  std::strncpy(info.pr_psargs, args.c_str(), sizeof(info.pr_psargs) - 1);
  std::string notes;
  AddNote(notes, NT_PRPSINFO, &info, sizeof(info));
  const std::string auxv = ReadProcFile(proc + "/auxv");
  if (!auxv.empty()) AddNote(notes, NT_AUXV, auxv.data(), auxv.size());
  return notes;
}

// Copies one region from the process's memory; pages that cannot be read are zeros.
// One buffer for every region: a process has thousands, most of them small.
bool CopyRegion(int mem, const Region& region, int out, off_t offset, std::vector<char>& buffer) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Each read takes at most the buffer's size. A failed read writes one page of zeros, fewer at
  // the region's end, and moves on, so the file keeps the offsets the program headers give.
  for (std::uint64_t at = region.start; at < region.end;) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), region.end - at));
    ssize_t n = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
    if (n <= 0) {
      std::fill_n(buffer.data(), page, '\0');
      n = static_cast<ssize_t>(std::min(page, want));
    }
    if (!WriteAllAt(out, buffer.data(), static_cast<size_t>(n), offset)) return false;
    at += static_cast<std::uint64_t>(n);
    offset += n;
  }
  return true;
}

// A gdb that exits 0 without writing a core does not count: the file must start with an ELF core
// header.
bool IsCoreImage(int fd) {
  Elf64_Ehdr header{};
  return ::pread(fd, &header, sizeof(header), 0) == sizeof(header) &&
         std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_type == ET_CORE;
}

// gdb's gcore, writing straight into our descriptor through /proc.
bool WriteWithGdb(DWORD pid, int fd) {
  if (::access(kGdb, X_OK) != 0) return false;
  // gdb writes through this process's /proc fd link, so it reaches the handle's already-open file
  // without knowing its path.
  const std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  std::vector<std::string> args = {"gdb",
                                   "--batch",
                                   "--nx",
                                   "-iex",
                                   "set auto-load off",
                                   "-iex",
                                   "set debuginfod enabled off",
                                   "--readnever",
                                   "-p",
                                   std::to_string(pid),
                                   "-ex",
                                   "gcore " + target};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard streams go to /dev/null and every other inherited descriptor is closed;
  // the target stays reachable through /proc.
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const bool self = pid == static_cast<DWORD>(::getpid());
  // A debugger may attach to us only when we say so where the kernel restricts it.
  if (self) ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t child = 0;
  static char* const noEnvironment[] = {nullptr};
  const int error = ::posix_spawn(&child, kGdb, &actions, nullptr, argv.data(), noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  bool ok = false;
  if (error == 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd p{pidfd, POLLIN, 0};
    int ready = 0;
    // Waits in one-second polls, up to kGdbSeconds, for gdb to end. If that runs out, or the pidfd
    // could not be opened, gdb is killed. waitpid then reaps it in every case.
    for (int waited = 0; pidfd >= 0 && waited < kGdbSeconds && ready == 0; ++waited) {
      ready = ::poll(&p, 1, 1000);
      if (ready < 0 && errno == EINTR) ready = 0;
    }
    if (ready <= 0) ::kill(child, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ready > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && IsCoreImage(fd);
  }
  if (self) ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  return ok;
}

// Everything the signal handler needs, made beforehand; never freed, since a
// handler may still be reading it.
struct PreparedDump {
  // The preparing process's id. A forked child sees a different getpid, so WritePreparedSelfDump
  // refuses rather than dump as its parent.
  pid_t pid;
  std::string program;
  std::string pidText;
  std::string path;
  // Points into program, pidText and path, which are never changed afterwards.
  char* argv[4];
};

// Read by WritePreparedSelfDump without a lock and swapped atomically by PrepareSelfDump.
std::atomic<PreparedDump*> g_preparedDump{nullptr};

}  // namespace

bool PrepareSelfDump(const std::wstring& path) {
  const std::filesystem::path program = MachineProgram("dump_writer.exe");
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  auto* prepared = new PreparedDump{::getpid(), program.string(), std::to_string(::getpid()), ToUtf8(path), {}};
  prepared->argv[0] = prepared->program.data();
  prepared->argv[1] = prepared->pidText.data();
  prepared->argv[2] = prepared->path.data();
  prepared->argv[3] = nullptr;
  // Preparers are serialized. A replaced record is kept rather than freed, since a handler may
  // have loaded it just before the exchange.
  static std::mutex replaced;
  std::lock_guard lock(replaced);
  static std::vector<PreparedDump*> keep;  // earlier ones stay reachable
  if (PreparedDump* old = g_preparedDump.exchange(prepared)) keep.push_back(old);
  return true;
}

bool WritePreparedSelfDump() {
  const PreparedDump* prepared = g_preparedDump.load();
  if (!prepared || prepared->pid != ::getpid()) return false;
  // The writer is our child, but it reads its parent: say it may.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t child = 0;
  // The writer gets this process's id and the target path; success means it exited with status 0.
  if (::posix_spawn(&child, prepared->argv[0], nullptr, nullptr, prepared->argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteCoreImage(DWORD pid, int fd) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return FailWithErrno(errno);
  const std::vector<Region> regions = ReadRegions(pid);
  const std::string notes = ProcessInfoNotes(pid);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_CORE;
#if defined(__x86_64__)
  header.e_machine = EM_X86_64;
#elif defined(__aarch64__)
  header.e_machine = EM_AARCH64;
#endif
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  // The count field holds at most PN_XNUM - 1 headers here, and one is the note. With 70000
  // regions, only the first 65533 get load segments and the rest are left out.
  header.e_phnum = static_cast<Elf64_Half>(std::min<size_t>(regions.size() + 1, PN_XNUM - 1));

  std::vector<Elf64_Phdr> headers(header.e_phnum);
  // The layout is the ELF header, the program headers, the notes, then region contents from the
  // next page boundary. With three regions and 4 KiB pages: 64 plus 4 times 56 is 288, plus 500
  // bytes of notes is 788, rounded up to 4096.
  off_t offset = static_cast<off_t>(sizeof(Elf64_Ehdr) + headers.size() * sizeof(Elf64_Phdr));
  headers[0] = {PT_NOTE, 0, static_cast<Elf64_Off>(offset), 0, 0, notes.size(), 0, 4};
  offset += static_cast<off_t>(notes.size());
  offset = static_cast<off_t>((static_cast<size_t>(offset) + page - 1) / page * page);
  for (size_t i = 1; i < headers.size(); ++i) {
    const Region& region = regions[i - 1];
    const std::uint64_t size = region.end - region.start;
    Elf64_Phdr& h = headers[i];
    h.p_type = PT_LOAD;
    h.p_flags = (region.read ? PF_R : 0) | (region.write ? PF_W : 0) | (region.execute ? PF_X : 0);
    h.p_offset = static_cast<Elf64_Off>(offset);
    h.p_vaddr = region.start;
    h.p_memsz = size;
    // A region that is not dumped keeps its memory size but takes no file space, so the next
    // region starts at the same offset.
    h.p_filesz = region.dump ? size : 0;
    h.p_align = page;
    offset += static_cast<off_t>(h.p_filesz);
  }

  // Truncating first drops anything left in the file, including partial gcore output.
  bool ok = ::ftruncate(fd, 0) == 0 && WriteAllAt(fd, &header, sizeof(header), 0) &&
            WriteAllAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), sizeof(header)) &&
            WriteAllAt(fd, notes.data(), notes.size(), static_cast<off_t>(headers[0].p_offset));
  std::vector<char> buffer(std::size_t{1} << 20);
  for (size_t i = 1; ok && i < headers.size(); ++i)
    if (headers[i].p_filesz)
      ok = CopyRegion(mem, regions[i - 1], fd, static_cast<off_t>(headers[i].p_offset), buffer);
  // errno is kept before close can change it; EIO is reported when errno is 0.
  const int error = errno;
  ::close(mem);
  return ok ? true : FailWithErrno(error ? error : EIO);
}

}  // namespace Platform

using namespace Platform;

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE /*dumpType*/,
                       PMINIDUMP_EXCEPTION_INFORMATION /*exceptionParam*/,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam) {
  // Every failure sets the last error to the HRESULT form of the Win32 code.
  auto fail = [](DWORD error) { return Fail(static_cast<DWORD>(HRESULT_FROM_WIN32(error))); };
  // User streams and callbacks are refused; the dump type and exception information are ignored.
  if (userStreamParam || callbackParam) return fail(ERROR_NOT_SUPPORTED);
  auto object = LookupProcess(process);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  // Checks run in order: rights, then a matching id, then a running process, then a disk file. A
  // process that has ended gives ERROR_PARTIAL_COPY.
  if (!object->HasAccess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) return fail(ERROR_ACCESS_DENIED);
  if (object->Pid() != processId) return fail(ERROR_INVALID_PARAMETER);
  if (object->HasExited()) return fail(ERROR_PARTIAL_COPY);
  auto target = LookupHandle(file);
  if (!target || target->FileType() != FILE_TYPE_DISK) return fail(ERROR_INVALID_HANDLE);
  const int fd = target->Fd();
  // Restricted to owner read and write before anything is written.
  if (::fchmod(fd, 0600) != 0) return fail(Win32ErrorFromErrno(errno));
  // gdb would write what the process marked not to be dumped (secrets, or a
  // sanitizer's terabytes of shadow): such processes get the layer's own writer.
  const auto regions = ReadRegions(processId);
  // Kernel pages and unreadable regions do not count; only readable content marked not to be
  // dumped sends the process past gdb.
  const bool excludes = std::any_of(regions.begin(), regions.end(), [](const Region& r) { return r.read && !r.dump && !r.kernel; });
  if (!excludes && WriteWithGdb(processId, fd)) return TRUE;
  // Also the fallback when gdb is missing or fails.
  if (WriteCoreImage(processId, fd)) return TRUE;
  return fail(GetLastError());
}
