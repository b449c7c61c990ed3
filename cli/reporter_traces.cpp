/*
 * Walks a fixed table of trace sessions and hands each one, together with its ETL file path in the
 * temporary directory, to a cleanup callback the caller supplies. Path resolution logs a warning
 * and returns an empty path instead of throwing, so the callback is still called for every
 * session.
 */
#include "cli/reporter_traces.h"

#include <system_error>

#include "cli/temp_directory.h"
#include "common/logging.h"
#include "common/data_folders.h"
#include "common/string_utils.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

struct TraceSession {
  const char* tag;
  const wchar_t* name;
  GUID guid;
  const wchar_t* etlFile;
};

// Each session name ends in the text of its own GUID; change the name and the guid field together.
constexpr TraceSession kReporterTraces[] = {
    {"SystemProcessValidation", L"TvxSystemProcessValidation_7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E",
     {0x7B2C8F4A, 0xE1D3, 0x4A5B, {0x9C, 0x6E, 0x8F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, L"TvxSystemProcessValidation.etl"},
    {"LuaCrash", L"TvxLuaCrash_75FE3017-EC86-4446-BFB8-E9938BA74500",
     {0x75FE3017, 0xEC86, 0x4446, {0xBF, 0xB8, 0xE9, 0x93, 0x8B, 0xA7, 0x45, 0x00}}, L"TvxLuaCrash.etl"},
};

}  // namespace

std::wstring ResolveEtlFilePath(const std::string& tag, const std::wstring& fileName) {
  try {
    std::error_code error;
    const std::wstring folder = TempDirectoryPath(error);
    if (error) {
      Logging::LogWarning(g_log, "ETL {}: Failed to resolve temp directory: {} ({}); ETL file cleanup skipped", tag,
                          error.message(), error.value());
      // The returned path is empty, and the warning notes that the file cleanup is skipped.
      return {};
    }
    // The temporary path already ends in a separator and is handed to JoinPath as it is.
    return JoinPath(folder, fileName);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "ETL {}: Failed to build ETL file path: {}", tag, e.what());
    return {};
  }
}

void CleanupReporterTraces(const EtlTraceCleanup& cleanup) {
  for (const auto& session : kReporterTraces) {
    const std::wstring path = ResolveEtlFilePath(session.tag, session.etlFile);
    // The callback also receives the empty path when resolution failed.
    if (cleanup) cleanup(session.tag, session.name, session.guid, path);
  }
}

}  // namespace Velqa::Tarvex
