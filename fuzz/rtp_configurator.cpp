// The real-time configurator's outside input: the stored behaviour exclusions
// (anyone who can write the settings file may have changed them) and the
// parameters of its pipe requests. Promises checked: a removal takes exactly
// the entries with that text and keeps every other element; a request with
// any parameters fails only by an exception.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "common/json_storage.h"
#include "common/testing/json_value.h"
#include "fileprotection/behavior_exclusion_store.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

namespace {

class AllowAll : public Messaging::IRequestSecurityChecker {
 public:
  void CheckSecureAction(std::uint32_t, const std::string&) override {}
  void CheckUninstallRequest(std::uint32_t, const std::string&, const std::string&) override {}
  void CheckAdminAction(std::uint32_t, const std::string&) override {}
  void RequireAdministrator(std::uint32_t, const std::string&) override {}
  void RequireTrustedProcess(std::uint32_t, const std::string&) override {}
};

bool IsEntryOf(const Json::Value& element, const std::string& info) {
  return element.isObject() && element["exclusionInfo"].isString() && element["exclusionInfo"].asString() == info;
}

}  // namespace

TARVEX_FUZZ_TARGET(rtp_configurator) {
  using namespace Velqa::Tarvex;
  static Platform::Testing::TempSystemRoot root;
  static const auto service = [] {
    auto created = std::make_shared<RealTimeProtectionConfiguratorService>();
    created->securityChecker = std::make_shared<AllowAll>();
    return created;
  }();

  const std::string text(Fuzz::Text(data, size));
  const auto parsed = Velqa::Testing::TryParseJson(text);
  if (!parsed) return 0;
  const Json::Value& document = *parsed;

  // The document as the stored list: remove the first entry's text.
  auto& store = Velqa::GetAppSettingsStorage();
  store.Set(BehaviorExclusionStore::kKey, document);
  const Json::Value before = store.Get(BehaviorExclusionStore::kKey, Json::Value());
  BehaviorExclusionStore::Read();
  const std::string info =
      before.isArray() && !before.empty() ? BehaviorExclusionFromJson(before[0]).exclusionInfo : "x";
  const std::size_t removed = BehaviorExclusionStore::Remove(info);
  const Json::Value after = store.Get(BehaviorExclusionStore::kKey, Json::Value());
  if (before.isArray()) {
    FUZZ_CHECK(after.isArray() && after.size() + removed == before.size(), "removal lost or kept the wrong count");
    Json::ArrayIndex next = 0;
    for (const auto& element : before) {
      if (IsEntryOf(element, info)) continue;
      FUZZ_CHECK(next < after.size() && after[next] == element, "removal changed an entry it did not take");
      ++next;
    }
  } else if (!before.isNull()) {
    FUZZ_CHECK(after == before, "a value that is no list was changed");
  }

  // The document as the parameters of every shape of request; there is no
  // module, so each ends after reading them.
  for (const char* method :
       {"SetIsHostsFileProtectionEnabled", "SetDetectionAction", "SetArchiveSettings", "SetFilteredFileExtensions",
        "AddTrustedProcess", "AddPathToProtectionList", "AddRegistryKeyToProtectionList",
        "RemoveFromBehaviorExclusionList", "IsPersistentProtectedProcess", "AddProtectedPipe",
        "GetBehaviorExclusionList", "SetIsRansomwareProtectionEnabled"}) {
    try {
      service->HandleMessage(method, document, 1, false);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
