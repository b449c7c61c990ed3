/*
 * Keeps the single control block of the program's trace provider, registers it with the
 * event-tracing facility and lets trace points test it. TraceControlCallback gets the block as its
 * context and stores there the level, flags and logger of an enabling session, or zeros on
 * disable. While g_anchor points at itself, Registered() yields null and IsTraceEnabled answers
 * false.
 */
#include "common/trace_provider.h"

namespace Velqa {
namespace {

TraceControlBlock g_controlBlock;
// Points at itself while the provider is not registered.
void* g_anchor = &g_anchor;

TraceControlBlock* Registered() {
  return g_anchor == &g_anchor ? nullptr : static_cast<TraceControlBlock*>(g_anchor);
}

}  // namespace

ULONG RegisterTraceProvider() {
  g_controlBlock.next = nullptr;
  g_controlBlock.loggerHandle.store(0, std::memory_order_relaxed);
  g_controlBlock.flagsLength = 1;
  g_controlBlock.level.store(0, std::memory_order_relaxed);
  g_controlBlock.options = 0;
  g_controlBlock.flags.store(0, std::memory_order_relaxed);
  // The block is reset to no level and no flags before the anchor exposes it, so a second
  // registration never shows trace points an earlier session's settings.
  g_anchor = &g_controlBlock;
  ULONG result = ERROR_SUCCESS;
  // With more than one block in the chain, the returned result is that of the last registration.
  for (auto* block = Registered(); block; block = block->next) {
    block->controlGuid = &kTraceProviderControlGuid;
    TRACE_GUID_REGISTRATION registration{block->controlGuid, nullptr};
    result = RegisterTraceGuidsW(TraceControlCallback, block, block->controlGuid, 1, &registration, nullptr, nullptr,
                                 &block->registrationHandle);
  }
  return result;
}

void UnregisterTraceProvider() {
  if (!Registered()) return;
  for (auto* block = Registered(); block; block = block->next) {
    if (block->registrationHandle == 0) continue;
    UnregisterTraceGuids(block->registrationHandle);
    block->registrationHandle = 0;
  }
  g_anchor = &g_anchor;
}

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
  auto* block = static_cast<TraceControlBlock*>(context);
  if (bufferSize) *bufferSize = 0;
  TRACEHANDLE logger = 0;
  UCHAR level = 0;
  ULONG flags = 0;
  // Disabling stores the zeros set above; any other request code returns early and leaves the
  // block untouched.
  switch (requestCode) {
    case WMI_ENABLE_EVENTS:
      logger = GetTraceLoggerHandle(buffer);
      level = GetTraceEnableLevel(logger);
      flags = GetTraceEnableFlags(logger);
      break;
    case WMI_DISABLE_EVENTS: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  block->level.store(level, std::memory_order_relaxed);
  block->flags.store(flags, std::memory_order_relaxed);
  block->loggerHandle.store(logger, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

bool IsTraceEnabled(UCHAR level, unsigned flagBit) {
  const auto* block = Registered();
  // A flagBit of 32 or more is refused because the shift would be undefined. With session flags
  // 0x5 and level 4, bit 2 at Information (4) passes, while Verbose (5) or bit 1 fails.
  if (!block || flagBit >= 32) return false;
  return (block->flags.load(std::memory_order_relaxed) & (1u << flagBit)) != 0 &&
         block->level.load(std::memory_order_relaxed) >= level;
}

namespace TraceDetail {
TRACEHANDLE LoggerHandle() { return g_controlBlock.loggerHandle.load(std::memory_order_relaxed); }
}  // namespace TraceDetail

}  // namespace Velqa
