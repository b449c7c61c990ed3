#pragma once
// Classic event logs read newest first.

#include <functional>
#include <optional>
#include <string>

#include "platform/tracing/event_log.h"

namespace Velqa::EventLog {

// A record and the bytes it spans (its Length, checked against the read).
using Record = EVENTLOGRECORD;
using RecordCallback = std::function<bool(const Record& record)>;

// Calls `callback` for each record of the source's log, newest first, until it
// answers false, the log ends, or (with `stop`) a record numbered `stop` or
// below comes. Throws std::system_error: 87 for an empty source or callback,
// the last error when the log cannot be opened or read.
void ReadBackwards(const std::wstring& source, const RecordCallback& callback,
                   std::optional<DWORD> start = std::nullopt, std::optional<DWORD> stop = std::nullopt);

}  // namespace Velqa::EventLog
