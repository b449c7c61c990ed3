#pragma once
// The process's last chance at a crash. The filter runs for SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT, on an alternate signal stack (the calling thread
// gets one when it has none; threads the sanitizers start have their own), with
// a Windows-shaped record of the fault. EXCEPTION_CONTINUE_EXECUTION resumes
// the thread; any other answer lets the signal's default action end the
// process. A filter that runs longer than the bound (120 s, shortened by
// TARVEX_TIME_SCALE) is ended by SIGALRM, since the crashed thread may hold a
// lock the filter needs. One thread at a time runs the filter; a fault inside
// the filter ends the process at once. When the filter answers
// EXCEPTION_CONTINUE_SEARCH the system's error reporting runs first, through
// the machine's dump writer: the LocalDumps dump of the image name, then the
// "Application Error" record of the Application log.

#include "platform/core/win_types.h"

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;

inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
// What abort() raises: a fail-fast with FAST_FAIL_FATAL_APP_EXIT.
inline constexpr DWORD STATUS_STACK_BUFFER_OVERRUN = 0xC0000409;
inline constexpr ULONG_PTR FAST_FAIL_FATAL_APP_EXIT = 7;

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;  // the faulting instruction
  DWORD NumberParameters;
  // Access violations: [0] 0 read, 1 write (0 when unknown), [1] the address.
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// Here the signal's ucontext_t.
struct CONTEXT;
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using PTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exceptionInfo);
using LPTOP_LEVEL_EXCEPTION_FILTER = PTOP_LEVEL_EXCEPTION_FILTER;

// Returns the filter it replaces. Null puts back what handled the signals before.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
