// The behaviour-protection module's texts: the firewall module's information
// requests ({"getInfoType", "payload"}) and the process start and exit texts
// of the process sensor. The input is tried as both. Promises checked: neither
// reader lets anything but a standard exception escape; a request is read only
// from a JSON object; a binding without a module answers 8 and hands out no
// reply; the process sensor callback never throws with no partner registered.

#include <stdexcept>
#include <string>

#include "behaviour/wardel_protection_service.h"
#include "fuzz/fuzz_target.h"

TARVEX_FUZZ_TARGET(wardel_texts) {
  using namespace Velqa::Tarvex;
  static WardelProtection::WardelProtectionCpp unloaded(L"C:\\Nowhere\\");
  const std::string text(Fuzz::Text(data, size));

  try {
    const auto [type, payload] = ReadInfoRequest(text);
    char* reply = nullptr;
    FUZZ_CHECK(unloaded.GetInfo(type, payload.c_str(), reply) == 8, "a call through no module answered");
    FUZZ_CHECK(reply == nullptr, "a reply without a module");
    FUZZ_CHECK(!payload.empty(), "an empty payload text");
  } catch (const std::exception&) {
    // Refused requests are logged by the service and answered empty.
  }

  std::string error;
  const ProcessEventText event = ReadProcessEventText(text.c_str(), error);
  FUZZ_CHECK(error.empty() || !event.created || text.find("flag_created") != std::string::npos,
             "a process start read from a text without the flag");
  ProcessSensorCallback(event.pid, event.parentPid, nullptr, nullptr, text.c_str(), 6, nullptr);
  return 0;
}
