#pragma once
// Thread pools: the process's default pool and private ones with their own
// thread limits, cleanup groups, callback environments, and the callback objects
// bound to a pool: timers, work items and waits. All callbacks of a pool whose
// maximum is one thread run on that thread, one at a time.

#include "platform/core/win_types.h"

struct TP_POOL;
struct TP_CLEANUP_GROUP;
struct TP_TIMER;
struct TP_WORK;
struct TP_WAIT;
struct TP_CALLBACK_INSTANCE;
using PTP_POOL = TP_POOL*;
using PTP_CLEANUP_GROUP = TP_CLEANUP_GROUP*;
using PTP_TIMER = TP_TIMER*;
using PTP_WORK = TP_WORK*;
using PTP_WAIT = TP_WAIT*;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using TP_WAIT_RESULT = DWORD;
using PTP_TIMER_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER timer);
using PTP_WORK_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WORK work);
using PTP_WAIT_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait,
                                   TP_WAIT_RESULT waitResult);
using PTP_CLEANUP_GROUP_CANCEL_CALLBACK = void (*)(PVOID objectContext, PVOID cleanupContext);

enum TP_CALLBACK_PRIORITY { TP_CALLBACK_PRIORITY_HIGH, TP_CALLBACK_PRIORITY_NORMAL, TP_CALLBACK_PRIORITY_LOW };

// Where callback objects made with it run: a null pool is the default pool.
struct TP_CALLBACK_ENVIRON {
  DWORD Version = 3;
  PTP_POOL Pool = nullptr;
  PTP_CLEANUP_GROUP CleanupGroup = nullptr;
  PTP_CLEANUP_GROUP_CANCEL_CALLBACK CleanupGroupCancelCallback = nullptr;
  PVOID RaceDll = nullptr;
  PVOID ActivationContext = nullptr;
  PVOID FinalizationCallback = nullptr;
  DWORD Flags = 0;
  TP_CALLBACK_PRIORITY CallbackPriority = TP_CALLBACK_PRIORITY_NORMAL;
  DWORD Size = sizeof(TP_CALLBACK_ENVIRON);
};
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;

void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment);
void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON environment, PTP_POOL pool);
void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON environment, PTP_CLEANUP_GROUP group,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK cancelCallback);
void SetThreadpoolCallbackPriority(PTP_CALLBACK_ENVIRON environment, TP_CALLBACK_PRIORITY priority);
void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment);

// A private pool: threads start when callbacks need them, up to the maximum (500 at first).
PTP_POOL CreateThreadpool(PVOID reserved);
void SetThreadpoolThreadMaximum(PTP_POOL pool, DWORD most);
// Starts threads up to the minimum; FALSE (ERROR_INVALID_PARAMETER) above the maximum.
BOOL SetThreadpoolThreadMinimum(PTP_POOL pool, DWORD least);
// The pool's idle threads end; callbacks still queued or posted later still run.
void CloseThreadpool(PTP_POOL pool);

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup();
// Waits for the callbacks of every object still made with the group (dropping
// queued ones with cancelPending) and closes those objects.
void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP group, BOOL cancelPending, PVOID cleanupContext);
void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP group);

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);
// dueTime: negative = relative, in 100-ns units; otherwise an absolute FILETIME; null disarms.
// Callbacks of one timer may overlap when a call outlasts the period, as on Windows.
void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD windowLengthMs);
BOOL IsThreadpoolTimerSet(PTP_TIMER timer);
// Waits for running callbacks; with cancelPending, queued ones that have not started are dropped.
void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPending);
// The timer is freed once its outstanding callbacks have finished.
void CloseThreadpoolTimer(PTP_TIMER timer);

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);
// Queues one call of the callback.
void SubmitThreadpoolWork(PTP_WORK work);
void WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPending);
void CloseThreadpoolWork(PTP_WORK work);

PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);
// Calls the callback once when the handle is signalled (WAIT_OBJECT_0) or the
// time-out passes (WAIT_TIMEOUT; a null time-out never passes). A null handle
// stops waiting. Waiting again needs another call.
void SetThreadpoolWait(PTP_WAIT wait, HANDLE handle, PFILETIME timeout);
void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancelPending);
void CloseThreadpoolWait(PTP_WAIT wait);
