// Usage events handed in by the closed modules: an event name and key/value
// pairs, any of them null. The input is cut at 0x00 bytes into the name and
// the texts of the pairs; a piece that is the single byte 0x01 stands for null.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/mixpanel_callbacks.h"
#include "common/telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "fuzz/fuzz_target.h"

namespace {

// Keeps a count of the events that reach it and the last name and properties, so the target can
// check what one callback posted.
class CountingTracker : public Velqa::IUsageEventTracker {
 public:
  // The three flags are ignored, and the properties are moved into the last-seen copy.
  void PostEvent(const std::string& name, Velqa::UsageEventProperties properties, bool, bool, bool) override {
    ++posts;
    lastName = name;
    lastProperties = std::move(properties);
  }
  int posts = 0;
  std::string lastName;
  Velqa::UsageEventProperties lastProperties;
};

class CountingReporter : public Velqa::ITelemetryReporter {
 public:
  void ReportError(const std::string&, const Velqa::TelemetryProperties&) override {}
  // Every warning must be the failure message with exactly two properties. Any other warning fails
  // the run.
  void ReportWarning(const std::string& message, const Velqa::TelemetryProperties& properties, bool) override {
    ++warnings;
    FUZZ_CHECK(message == "Mixpanel call failed", "an unexpected warning");
    FUZZ_CHECK(properties.size() == 2, "a failure report with properties");
  }
  int warnings = 0;
};

}  // namespace

TARVEX_FUZZ_TARGET(mixpanel_event_callback) {
  // The tracker and reporter are static and registered only once, so their counters build up
  // across inputs. The checks therefore compare the change during one call, not the totals.
  static const auto tracker = std::make_shared<CountingTracker>();
  static const auto reporter = std::make_shared<CountingReporter>();
  static std::once_flag registered;
  std::call_once(registered, [] {
    Velqa::Tarvex::DiObjects::Register<Velqa::IUsageEventTracker>(tracker);
    Velqa::Tarvex::DiObjects::Register<Velqa::ITelemetryReporter>(reporter);
  });

  std::vector<std::optional<std::string>> pieces;
  const std::string_view text = Fuzz::Text(data, size);
  // Splits at each 0x00, always ending with the piece after the last separator. For example
  // "ab\0\x01\0c" gives "ab", null and "c". Empty input gives one empty piece, so the first piece
  // always exists.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    pieces.push_back(piece == "\x01" ? std::nullopt : std::optional<std::string>(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const char* name = pieces[0] ? pieces[0]->c_str() : nullptr;
  std::vector<Velqa::MixpanelProperty> pairs;
  bool anyNull = false;
  std::map<std::string, std::string> expected;
  // Pairs start at the second piece. A trailing key with no value is left out: five pieces give
  // the pairs (1,2) and (3,4), and six pieces give the same two pairs plus a leftover piece.
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
    pairs.push_back({pieces[i] ? pieces[i]->c_str() : nullptr, pieces[i + 1] ? pieces[i + 1]->c_str() : nullptr});
    if (!pieces[i] || !pieces[i + 1]) anyNull = true;
    // After the first null, no more pairs are expected. emplace keeps the first value of a
    // repeated key, which matches the check that each key keeps its first value.
    if (!anyNull) expected.emplace(*pieces[i], *pieces[i + 1]);
  }
  // An odd last piece makes the count claim none: the pointer is then ignored.
  const std::uint64_t count = pieces.size() % 2 == 0 ? 0 : pairs.size();
  // When the count is zero, the callback is expected to post no properties at all.
  if (count == 0) expected.clear();

  const int postsBefore = tracker->posts;
  const int warningsBefore = reporter->warnings;
  const auto* record = Velqa::GetMixpanelCallbacks();
  // The pair pointers point into strings held by the pieces, which stay alive until the checks are
  // done.
  record->eventCallback(record->context, name, pairs.empty() ? nullptr : pairs.data(), count);

  // An event must be posted only with a name, and only when no claimed pair is null. Nulls among
  // ignored pairs do not matter.
  const bool accepted = name && (count == 0 || !anyNull);
  FUZZ_CHECK(tracker->posts - postsBefore == (accepted ? 1 : 0), "posted despite bad input, or not posted");
  FUZZ_CHECK(reporter->warnings - warningsBefore == (accepted ? 0 : 1), "bad input without one failure report");
  if (accepted) {
    FUZZ_CHECK(tracker->lastName == *pieces[0], "the name changed on the way");
    FUZZ_CHECK(tracker->lastProperties == expected, "the properties are not the first of each key");
  }
  return 0;
}
