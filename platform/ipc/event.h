#pragma once
// Unnamed events of this process: an eventfd each. A manual-reset event stays
// signalled until ResetEvent; an auto-reset one lets one wait through and resets.
// Waits go through WaitForSingleObject (handles.h).

#include "platform/core/handles.h"

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;

// Named events are not offered (ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
