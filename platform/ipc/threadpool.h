#pragma once
// Thread-pool timers of the process's default thread pool.

#include "platform/core/win_types.h"

struct TP_TIMER;
struct TP_CALLBACK_INSTANCE;
struct TP_CALLBACK_ENVIRON;
using PTP_TIMER = TP_TIMER*;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
using PTP_TIMER_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER timer);

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);
// dueTime: negative = relative, in 100-ns units; otherwise an absolute FILETIME; null disarms.
// Callbacks of one timer may overlap when a call outlasts the period, as on Windows.
void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD windowLengthMs);
BOOL IsThreadpoolTimerSet(PTP_TIMER timer);
// Waits for running callbacks; with cancelPending, queued ones that have not started are dropped.
void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPending);
// The timer is freed once its outstanding callbacks have finished.
void CloseThreadpoolTimer(PTP_TIMER timer);
