// Texts the telemetry library takes from outside and writes into its log and
// reports: message arguments formatted by its wide printf rules, command lines
// whose hand-over token must never show, profile paths whose user name is
// masked, and working directories turned into paths and mutex names.

#include <string>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/core/wide_format.h"

using namespace Velqa::Telemetry;

TARVEX_FUZZ_TARGET(telemetry_text) {
  const std::string narrow(Fuzz::Text(data, size));
  const std::wstring wide = Fuzz::Wide(narrow);

  const std::wstring formatted = FormatWideText(L"[i] [Fuzz] %s|%S|%.5s|%-8S|", wide.c_str(), narrow.c_str(),
                                                wide.c_str(), narrow.c_str());
  FUZZ_CHECK(formatted.rfind(L"[i] [Fuzz] ", 0) == 0, "the format's own text was lost");

  const std::wstring line = L"tarvex.exe --swap-token=" + wide + L" " + wide;
  const std::wstring masked = MaskCommandLineSecrets(line);
  for (std::size_t at = masked.find(L"--swap-token="); at != std::wstring::npos;
       at = masked.find(L"--swap-token=", at + 1)) {
    const std::size_t value = at + 13;
    std::size_t end = value;
    while (end < masked.size() && masked[end] != L' ' && masked[end] != L'\t' && masked[end] != L'"') ++end;
    FUZZ_CHECK(masked.compare(value, end - value, L"***") == 0, "a hand-over token shows in the log");
  }

  const std::string path = Utils::MaskProfileUserName(narrow);
  if (path != narrow) {
    FUZZ_CHECK(narrow.size() > 9 && path.compare(0, 10, narrow.substr(0, 9) + "X") == 0, "a path masked elsewhere");
    FUZZ_CHECK(narrow.size() >= path.size() - 10 && narrow.compare(narrow.size() - (path.size() - 10), std::string::npos,
                                                                   path, 10) == 0,
               "the rest of a masked path changed");
  }

  const std::wstring normalized = Path::Normalize(wide.c_str());
  FUZZ_CHECK(normalized.find(L"\\\\") == std::wstring::npos, "two backslashes after normalising");
  FUZZ_CHECK(normalized.find(L'/') == std::wstring::npos, "a slash after normalising");
  FUZZ_CHECK(normalized.empty() || normalized.back() != L'\\', "a trailing backslash after normalising");
  const std::wstring mutex = GlobalMutexName(normalized);
  FUZZ_CHECK(mutex.rfind(L"Global\\", 0) == 0 && mutex.find(L'\\', 7) == std::wstring::npos,
             "a mutex name with a path in it");
  return 0;
}
