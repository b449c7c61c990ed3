#pragma once
// The program's event-trace provider: registration, the level and flags a trace
// session enables it with, and the trace points' test and write.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/tracing/event_trace.h"

namespace Velqa {

// {647F5D03-5D29-4676-8641-5812B9FAD4C4}
inline constexpr GUID kTraceProviderControlGuid{
    0x647F5D03, 0x5D29, 0x4676, {0x86, 0x41, 0x58, 0x12, 0xB9, 0xFA, 0xD4, 0xC4}};
// Message GUIDs of the source files that write trace messages.
inline constexpr GUID kMessengerTraceGuid{0x48B45493, 0x054F, 0x395D, {0x44, 0xD5, 0xCF, 0x13, 0x6B, 0x29, 0x9C, 0x56}};
inline constexpr GUID kAnonymizationTraceGuid{
    0x1F3FAFDA, 0x8FBB, 0x3265, {0x2C, 0x94, 0x11, 0x40, 0xC7, 0x8C, 0x22, 0x73}};

// Trace levels of a session.
inline constexpr UCHAR kTraceLevelCritical = 1;
inline constexpr UCHAR kTraceLevelError = 2;
inline constexpr UCHAR kTraceLevelWarning = 3;
inline constexpr UCHAR kTraceLevelInformation = 4;
inline constexpr UCHAR kTraceLevelVerbose = 5;

// The session's level, flags and logger are written by the control callback on
// the tracing facility's thread while trace points read them: atomics, relaxed.
struct TraceControlBlock {
  TraceControlBlock* next = nullptr;
  TRACEHANDLE registrationHandle = 0;
  std::atomic<TRACEHANDLE> loggerHandle{0};
  UCHAR flagsLength = 1;
  std::atomic<UCHAR> level{0};
  USHORT options = 0;
  std::atomic<ULONG> flags{0};
  const GUID* controlGuid = nullptr;
};

// Called by the process entry before it reads its command line; the result is
// only informative (a failed registration leaves every trace point silent).
ULONG RegisterTraceProvider();
void UnregisterTraceProvider();
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer);

// Registered, `flagBit` set in the session's flags, and its level at least `level`.
bool IsTraceEnabled(UCHAR level, unsigned flagBit);

namespace TraceDetail {

TRACEHANDLE LoggerHandle();

// Each argument as (address, byte count): texts with their NUL ("NULL" for a
// null text), 64-bit integers as their 8 bytes.
inline std::tuple<const void*, SIZE_T> Argument(const char* text) {
  if (!text) return {"NULL", 5};
  return {text, std::strlen(text) + 1};
}
inline std::tuple<const void*, SIZE_T> Argument(const std::string& text) { return {text.c_str(), text.size() + 1}; }
template <typename T>
  requires(std::is_integral_v<T> && sizeof(T) == 8)
std::tuple<const void*, SIZE_T> Argument(const T& value) {
  return {&value, sizeof value};
}

}  // namespace TraceDetail

// Build the arguments only after IsTraceEnabled answered true.
template <typename... Args>
void WriteTraceMessage(const GUID& messageGuid, USHORT messageNumber, const Args&... args) {
  constexpr ULONG kFlags =
      TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_SYSTEMINFO | TRACE_MESSAGE_TIMESTAMP;
  auto pairs = std::tuple_cat(TraceDetail::Argument(args)...);
  std::apply(
      [&](auto... pair) {
        (void)TraceMessage(TraceDetail::LoggerHandle(), kFlags, &messageGuid, messageNumber, pair...,
                           static_cast<const void*>(nullptr));
      },
      pairs);
}

}  // namespace Velqa
