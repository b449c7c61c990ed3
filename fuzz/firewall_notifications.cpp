// The firewall module's notifications: the first line names the method, the
// rest is the parameter text, handed to the module's entry with recording
// callbacks and no module. Nothing escapes the entry, and every reply is a JSON
// object or none. The report notification is left out: its "report" is an
// address in the process.

#include <cstring>
#include <string>

#include "common/json_text.h"
#include "fuzz/fuzz_target.h"
#include "netprotection/firewall_engine.h"
#include "platform/core/heap.h"

namespace {

using namespace Velqa::Tarvex;

FirewallEngine& NotifiedEngine() {
  static FirewallEngine* engine = [] {
    auto* made = new FirewallEngine(L"TarvexService");
    made->SetStatusCallback([](ProtectionStatus) { return 1; });
    made->SetAppInspectCallback([](const FirewallAlert&) { return 1; });
    made->SetNetMessageCallback([](const FirewallAlert&) { return 1; });
    made->SetIdsAlertCallback([](const IdsAlert&) { return 1; });
    made->SetConnectionInspectCallback([](const ConnectionAlert&) { return 1; });
    return made;
  }();
  return *engine;
}

}  // namespace

TARVEX_FUZZ_TARGET(firewall_notifications) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string method = input.substr(0, newline);
  const std::string params = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  if (method == "method_send_telemetry") return 0;
  char* reply = FirewallNotifyCallback(method.c_str(), newline == std::string::npos ? nullptr : params.c_str(),
                                       params.size(), &NotifiedEngine());
  if (!reply) return 0;
  const std::string text(reply, std::strlen(reply));
  HeapFree(GetProcessHeap(), 0, reply);
  try {
    Velqa::ParseJson(text, Velqa::JsonKind::Object);
  } catch (const std::exception&) {
    FUZZ_CHECK(false, "a reply that is not a JSON object");
  }
  return 0;
}
