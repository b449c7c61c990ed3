#pragma once
// The installation's usage-event distinct id and tracking project, kept under
// HKEY_CLASSES_ROOT; values of an older release are moved over once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "telemetry/mixpanel_event_dispatcher.h"

namespace Velqa::MixpanelUserTracker {

inline constexpr wchar_t kCurrentKey[] = L"{E4BA4655-58DA-474C-969A-6C45ED9B3AC3}";
inline constexpr wchar_t kLegacyKey[] = L"{80b8c23c-16e0-4cd8-bbc3-cecec9a78b79}";

class FactoryTrackingProjectHelper {
 public:
  virtual ~FactoryTrackingProjectHelper() = default;
  // The text, or empty on any failure.
  virtual std::string ReadRegistryValue(const std::wstring& keyName, const std::string& valueName);
  // "Mixpanel.IntranetHost" of the configuration; empty: no network test.
  virtual std::wstring GetIntranetHost();
  // Whether the name resolves.
  virtual bool IsHuxIntranet(const std::wstring& host);
};

FactoryTrackingProjectHelper& GetFactoryTrackingProjectHelper();

// Never throws an exception of the standard family.
void MigrateMixpanelRegistryValues();
// Decided once per process: a stored "DEV"/"PROD" wins, then the request, then the network test.
std::int32_t SelectTrackingProject(std::int32_t requested, FactoryTrackingProjectHelper& helper);
// Forgets the decision of this process; for tests.
void ResetTrackingProjectDecision();
// 40 lower-case hex digits from two new GUIDs; empty when one cannot be made.
std::string CreateMixpanelId();
// Stored, or made and stored when missing or empty; empty when neither works.
std::string ReadOrCreateMixpanelId();
std::string GetMixpanelId();
// Throws "A valid, non-empty distinct ID must be provided" without an id.
std::shared_ptr<MixpanelEventDispatcher> CreateMixpanelEventDispatcher(std::int32_t requestedProject);

}  // namespace Velqa::MixpanelUserTracker
