// The library data file's text after decryption: the transfer history read from
// it writes back to a text that reads to the same history.

#include <rapidjson/document.h>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/transfer_indicator.h"

using Velqa::Telemetry::TransferIndicator;

TARVEX_FUZZ_TARGET(transfer_history) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(data), size);
  if (document.HasParseError() || !document.IsObject()) return 0;
  TransferIndicator indicator;
  indicator.Load(document);

  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  indicator.Write(writer);
  writer.EndObject();
  rapidjson::Document again;
  again.Parse(text.GetString(), text.GetSize());
  FUZZ_CHECK(again.IsObject(), "a written history does not parse");
  TransferIndicator reread;
  reread.Load(again);
  FUZZ_CHECK(reread.Snapshot() == indicator.Snapshot(), "a written history reads back differently");
  indicator.Prune();
  return 0;
}
