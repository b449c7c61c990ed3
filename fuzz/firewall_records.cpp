// Firewall records from pipe clients and from the module's replies: any JSON
// through the ten readers either reads or throws the JSON library's error, and
// what a reader read writes and reads back equal.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "netprotection/firewall_records.h"

namespace {

using namespace Velqa::Tarvex;

template <class Record>
void RoundTrip(const Json::Value& value) {
  Record record;
  try {
    record = Record::FromJson(value);
  } catch (const Json::Exception&) {
    return;
  }
  const Json::Value written = Record::ToJson(record);
  FUZZ_CHECK(Record::FromJson(written) == record, "a written record reads back different");
}

}  // namespace

TARVEX_FUZZ_TARGET(firewall_records) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const auto* text = reinterpret_cast<const char*>(data);
  Json::Value root;
  std::string errors;
  if (!reader->parse(text, text + size, &root, &errors)) return 0;
  // A whole object, and each element of an array as a rule list brings them.
  Json::Value items(Json::arrayValue);
  items.append(root);
  if (root.isArray())
    for (const auto& item : root) items.append(item);
  for (const auto& item : items) {
    RoundTrip<FirewallRule>(item);
    RoundTrip<IdsRule>(item);
    RoundTrip<ConnectionRule>(item);
    RoundTrip<FirewallAlert>(item);
    RoundTrip<IdsAlert>(item);
    RoundTrip<ConnectionAlert>(item);
    RoundTrip<FirewallRuntimeInfo>(item);
    RoundTrip<TelemetryOptions>(item);
    RoundTrip<IdsOptions>(item);
    RoundTrip<InspectAnswer>(item);
  }
  return 0;
}
