#pragma once
// The binary interface between the service and the firewall module
// "firewall.dll": the start record, the notification callback and the shapes of
// the four exports. Native x64 layouts, little-endian, 64-bit pointers. Shared
// by the binding and the stand-in module; nothing here may change size or place.
// Texts are narrow, NUL-terminated UTF-8; reply texts come from the process heap
// and the receiver frees them with HeapFree on GetProcessHeap().

#include <cstddef>
#include <cstdint>

#include "common/logging.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex::FirewallSdk {

// A notification of the module: method, parameter text (may be null), its
// length in bytes (0: up to the NUL) and the context of the start record.
// Answers a heap text or null.
using NotifyCallback = char* (*)(const char* method, const char* params, std::uint64_t length, void* context);

struct FirewallInitParams {
  std::uint32_t size;  // 56
  std::uint32_t padding;
  const Logging::LogCallbacksV2* logCallbacks;
  const void* telemetryCallbacks;
  const void* engineParameters;  // null without an engine core loader
  NotifyCallback notify;
  void* context;
  const char* startJson;
};
static_assert(sizeof(FirewallInitParams) == 56, "FirewallInitParams size");
static_assert(alignof(FirewallInitParams) == 8, "FirewallInitParams alignment");
static_assert(offsetof(FirewallInitParams, logCallbacks) == 8, "FirewallInitParams::logCallbacks offset");
static_assert(offsetof(FirewallInitParams, telemetryCallbacks) == 16, "FirewallInitParams::telemetryCallbacks offset");
static_assert(offsetof(FirewallInitParams, engineParameters) == 24, "FirewallInitParams::engineParameters offset");
static_assert(offsetof(FirewallInitParams, notify) == 32, "FirewallInitParams::notify offset");
static_assert(offsetof(FirewallInitParams, context) == 40, "FirewallInitParams::context offset");
static_assert(offsetof(FirewallInitParams, startJson) == 48, "FirewallInitParams::startJson offset");

static_assert(sizeof(Logging::LogCallbacksV2) == 32, "LogCallbacksV2 size");
static_assert(offsetof(Logging::LogCallbacksV2, write) == 8, "LogCallbacksV2::write offset");
static_assert(offsetof(Logging::LogCallbacksV2, isEnabledContext) == 16, "LogCallbacksV2::isEnabledContext offset");
static_assert(offsetof(Logging::LogCallbacksV2, isEnabled) == 24, "LogCallbacksV2::isEnabled offset");
static_assert(sizeof(Logging::LogSeverity) == 4, "LogSeverity size");

// The exports. Results are Win32 error numbers, 0 success.
using Initialize2Function = int (*)(const FirewallInitParams* params, void** context);
using UninitializeFunction = int (*)(void* context);
// The context is null while the module is not initialised.
using CallFunction = char* (*)(const char* method, const char* params, std::uint64_t length, void* context);
// The module writes its result into `result`; the last argument is 0.
using InvokeFunction = void (*)(std::int32_t* result, HMODULE program, const char* commandLine, int reserved);

inline constexpr char kInitialize2[] = "Initialize2";
inline constexpr char kUninitialize[] = "Uninitialize";
inline constexpr char kCall[] = "Call";
inline constexpr char kInvoke[] = "Invoke";

}  // namespace Velqa::Tarvex::FirewallSdk
