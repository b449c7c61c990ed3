// The real-time callbacks' outside input: the stored behaviour exclusions the
// module reads and appends to (anyone who can write the settings file may have
// changed them) and the parameters of a client's verdict. Promises checked:
// the module gets exactly the listed texts without a NUL in one block that
// its release frees; an append keeps every stored element and adds one; a
// value that is no list is left alone; reading a verdict never throws.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json_storage.h"
#include "common/testing/json_value.h"
#include "fileprotection/behavior_exclusion_store.h"
#include "fileprotection/rtp_callbacks.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(rtp_callbacks) {
  using namespace Velqa::Tarvex;
  static Platform::Testing::TempSystemRoot root;

  const std::string text(Fuzz::Text(data, size));
  const auto parsed = Velqa::Testing::TryParseJson(text);
  if (!parsed) return 0;
  const Json::Value& document = *parsed;

  const VerdictRequest request = ReadVerdictRequest(document);
  FUZZ_CHECK(request.id.empty() || (document.isObject() && document["behaviorDetectionId"].isString()),
             "an id read from something that is no text");

  auto& store = Velqa::GetAppSettingsStorage();
  store.Set(BehaviorExclusionStore::kKey, document);
  const Json::Value before = store.Get(BehaviorExclusionStore::kKey, Json::Value());
  const auto listed = BehaviorExclusionStore::Read();

  char** texts = nullptr;
  std::uint64_t count = 0;
  Velqa::RealtimeProtection::ReleaseCStringArrayFunction release = nullptr;
  FUZZ_CHECK(GetBehaviorExclusionList(nullptr, &texts, &count, &release) == 0, "the list call failed");
  // A text holding a NUL cannot reach the module whole and is left out.
  std::vector<std::string> whole;
  for (const auto& exclusion : listed)
    if (exclusion.exclusionInfo.find('\0') == std::string::npos) whole.push_back(exclusion.exclusionInfo);
  FUZZ_CHECK(count == whole.size(), "the module got another count than the list holds whole");
  for (std::uint64_t i = 0; i < count; ++i)
    FUZZ_CHECK(texts && texts[i] && whole[i] == texts[i], "the module got another text");
  FUZZ_CHECK(release && release(&texts, count) == 0, "the release failed");

  FUZZ_CHECK(BehaviorExclusionAddedCallback(nullptr, "added", "p", "pp", "m") == 0, "the append failed");
  const Json::Value after = store.Get(BehaviorExclusionStore::kKey, Json::Value());
  if (before.isArray() || before.isNull()) {
    const Json::ArrayIndex kept = before.isArray() ? before.size() : 0;
    FUZZ_CHECK(after.isArray() && after.size() == kept + 1, "the append lost or added entries");
    for (Json::ArrayIndex i = 0; i < kept; ++i) FUZZ_CHECK(after[i] == before[i], "the append changed an entry");
    FUZZ_CHECK(after[kept]["exclusionInfo"] == "added", "the appended entry is not last");
  } else {
    FUZZ_CHECK(after == before, "a value that is no list was changed");
  }
  return 0;
}
