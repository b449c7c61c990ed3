#pragma once
// The service's two reporter trace sessions, which an uninstall takes down
// together with their files in the temporary directory.

#include <functional>
#include <string>

#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

// (tag, session name, session GUID, ETL file path)
using EtlTraceCleanup = std::function<void(const std::string&, const std::wstring&, const GUID&, const std::wstring&)>;

// The ETL file in the temporary directory; empty when that cannot be had. Never throws.
std::wstring ResolveEtlFilePath(const std::string& tag, const std::wstring& fileName);

// Hands each reporter session and its ETL file to `cleanup`; nothing when it is empty.
void CleanupReporterTraces(const EtlTraceCleanup& cleanup);

}  // namespace Velqa::Tarvex
