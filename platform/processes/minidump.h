#pragma once
// Dumps of a process. A dump is an ELF core image of the whole process: written
// by gdb's gcore when gdb is installed (/usr/bin/gdb, never searched for) and
// the process marked no memory as not to be dumped (gdb would write it anyway),
// else by the layer's own writer (the memory the process lets be dumped and its
// auxiliary vector, no thread registers). The dump type and exception information are accepted and
// change nothing. The file is made readable by its owner only, since a dump
// holds the process's secrets.


#include <string>

#include "platform/core/handles.h"

enum MINIDUMP_TYPE : DWORD {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
  MiniDumpWithUnloadedModules = 0x00000020,
  MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
  MiniDumpWithProcessThreadData = 0x00000100,
  MiniDumpWithPrivateReadWriteMemory = 0x00000200,
  MiniDumpWithFullMemoryInfo = 0x00000800,
  MiniDumpWithThreadInfo = 0x00001000,
};

struct EXCEPTION_POINTERS;
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;

struct MINIDUMP_USER_STREAM_INFORMATION;
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
struct MINIDUMP_CALLBACK_INFORMATION;
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

// The process handle needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ and
// must belong to `processId`; the file is a disk file open for writing. User
// streams and callbacks are not supported. On failure the last error is an
// HRESULT, as Windows gives it.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam);

namespace Platform {

// The layer's own core writer: an ELF core image of process `pid` into `fd`
// from offset 0. False with the Win32 error in the last error.
bool WriteCoreImage(DWORD pid, int fd);

// A dump of this process taken from a signal handler, where nothing may lock or
// allocate: PrepareSelfDump readies the command of the machine's dump writer
// (dump_writer.exe) for the Windows path `path`; WritePreparedSelfDump only
// starts it, lets it read this process and waits for it. The writer makes
// missing folders and the file for their owner only. False when the writer is
// missing (prepare) or did not write the dump (write; also when nothing was
// prepared for this process).
bool PrepareSelfDump(const std::wstring& path);
bool WritePreparedSelfDump();

}  // namespace Platform
