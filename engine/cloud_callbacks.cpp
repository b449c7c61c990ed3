/*
 * Turns cloud scanner and URL checker engine events into flat host records and passes each record,
 * with the stored user data, to the host's plain function. Each callback first answers 0 when its
 * host function or event is missing, then runs its body inside Guard, so an exception becomes a
 * log line and ErrorAnswer::Callback instead of crossing back into the engine. Report answers go
 * through ToCloudReportStatus, upload answers collapse to 0 or 1, and the URL report returns the
 * host's answer unchanged. Some record fields point at the callback's locals, so they are valid
 * only during the host call.
 */
#include "engine/cloud_callbacks.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "engine/loader_log.h"
#include "engine/plugin_status.h"
#include "engine/scan_callbacks.h"

namespace Velqa::CoreSdk {
namespace {

namespace cloud = qirm::plugins::cloudscanner;
namespace url = qirm::plugins::urlchecker;

// Returns body's answer. A std::exception's message is logged at Error severity; any other
// exception is dropped without a log. Both cases end in ErrorAnswer::Callback, and nothing is
// rethrown, which keeps the noexcept promise.
template <typename Body>
std::uint32_t Guard(const std::shared_ptr<CoreLoggerWrapper>& logger, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    LoaderLog(logger, Logging::LogSeverity::Error, "{}", e.what());
  } catch (...) {
  }
  return ErrorAnswer::Callback;
}

// The host's raw number is mapped to a cloud report status before it goes back to the engine.
std::uint32_t ReportAnswer(std::uint32_t answer) { return static_cast<std::uint32_t>(ToCloudReportStatus(answer)); }

// Shared by ReportValues and UploadProgress, whose events both carry two values beside the object
// description.
CloudScanValuePairRecord ValuePair(cloud::ValueEventV1& event) {
  CloudScanValuePairRecord record{};
  record.info = MakeCloudScanEventInfo(event);
  record.value1 = event.GetValue1();
  record.value2 = event.GetValue2();
  return record;
}

}  // namespace

// An event without input yields a value-initialized info. With a path the object is a file, and
// the hash is kept in fileHash as well; without a path the hash itself is the object. So
// pathOrHash means a path or a hash depending on kind.
CloudScanEventInfo MakeCloudScanEventInfo(cloud::EventV1& event) {
  CloudScanEventInfo info{};
  cloud::EventInputV1* input = event.GetInput();
  if (!input) return info;
  if (const char* path = input->GetPath()) {
    info.kind = CloudScanObjectType::File;
    info.pathOrHash = path;
    info.fileHash = input->GetHash();
  } else {
    info.kind = CloudScanObjectType::Hash;
    info.pathOrHash = input->GetHash();
  }
  return info;
}

std::uint32_t CoreSdkLoaderCloudScannerReportCallback::ReportState(cloud::StateEventV1* event) {
  // Without a host function or an event, the engine gets 0 and no record is built.
  if (!m_f1 || !event) return 0;
  return Guard(m_logger, [&] {
    CloudScanStateRecord record{};
    record.info = MakeCloudScanEventInfo(*event);
    record.state = event->GetState();
    // States above 1 throw, which Guard turns into a log line and an error answer, so the host
    // only ever sees states 0 and 1.
    if (record.state > 1)
      throw std::runtime_error(fmt::format("failed to cast cloud state info event with value {}", record.state));
    EngineValue value{};
    // Only state 0 may carry a value. The value is a lambda local, so record.value stays null for
    // state 1 or a missing value, and it lasts only through m_f1.
    if (record.state == 0) {
      if (const qirm::OptionRecord* engineValue = event->GetValue()) {
        value = ToHostEngineValue(*engineValue);
        record.value = &value;
      }
    }
    return ReportAnswer(m_f1(m_userData, &record));
  });
}

std::uint32_t CoreSdkLoaderCloudScannerReportCallback::ReportValue(cloud::ValueEventV1* event) {
  if (!m_f2 || !event) return 0;
  return Guard(m_logger, [&] {
    CloudScanValueRecord record{};
    record.info = MakeCloudScanEventInfo(*event);
    // Only the first of the event's two values reaches this host function; ReportValues passes
    // both.
    record.value = event->GetValue1();
    return ReportAnswer(m_f2(m_userData, &record));
  });
}

std::uint32_t CoreSdkLoaderCloudScannerReportCallback::ReportValues(cloud::ValueEventV1* event) {
  if (!m_f3 || !event) return 0;
  return Guard(m_logger, [&] {
    const CloudScanValuePairRecord record = ValuePair(*event);
    return ReportAnswer(m_f3(m_userData, &record));
  });
}

std::uint32_t CoreSdkLoaderCloudScannerUploadCallback::UploadRequested(cloud::EventV1* event) {
  if (!m_f1 || !event) return 0;
  return Guard(m_logger, [&] {
    const CloudScanEventInfo info = MakeCloudScanEventInfo(*event);
    // Any nonzero host answer becomes 1 and zero stays 0, with no status mapping.
    return m_f1(m_userData, &info) == 0 ? 0u : 1u;
  });
}

std::uint32_t CoreSdkLoaderCloudScannerUploadCallback::UploadProgress(cloud::ValueEventV1* event) {
  if (!m_f2 || !event) return 0;
  return Guard(m_logger, [&] {
    const CloudScanValuePairRecord record = ValuePair(*event);
    return m_f2(m_userData, &record) == 0 ? 0u : 1u;
  });
}

std::uint32_t CoreSdkLoaderCloudScannerUploadCallback::UploadStatus(cloud::StatusEventV1* event) {
  if (!m_f3 || !event) return 0;
  return Guard(m_logger, [&] {
    CloudScanStatusRecord record{};
    record.info = MakeCloudScanEventInfo(*event);
    record.status = event->GetStatus();
    return m_f3(m_userData, &record) == 0 ? 0u : 1u;
  });
}

std::uint32_t CoreSdkLoaderUrlCheckerReportCallback::ReportUrlInfo(url::ReportUrlInfoV1* report) {
  if (!report) return 0;
  return Guard(m_logger, [&]() -> std::uint32_t {
    url::ReportInputV1* input = report->GetInput();
    const std::uint32_t result = report->GetResult();
    // The bits are ORed into the caller's verdict word, so earlier bits remain: result 2 on a
    // verdict of 4 leaves 6. Result 1 sets no bit.
    if (std::uint32_t* verdict = input ? input->GetContext() : nullptr) {
      if (result == 0) *verdict |= 4;
      if (result == 2) *verdict |= 2;
    }
    if (!m_f1) return 0;
    UrlReportRecord record{};
    record.inputValue = input ? input->GetValue() : 0;
    // A first-version report has no list and no values.
    auto* second = dynamic_cast<url::ReportUrlInfoV2*>(report);
    url::UrlInfoListV1* list = second ? second->GetList() : nullptr;
    // Zeroed: an element the engine does not return stays empty.
    std::vector<UrlReportEntry> entries(list ? list->GetCount() : 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A null element leaves its entry zeroed, so count still equals the list's count.
      if (url::UrlInfoV1* element = list->GetElement(i))
        entries[i] = {element->GetValue0(), element->GetValue1(), element->GetValue2()};
    }
    // An empty list reaches the host as a null pointer with count 0.
    record.entries = entries.empty() ? nullptr : entries.data();
    record.count = entries.size();
    const url::ReportValue* source = second ? second->GetValue(0) : nullptr;
    // Only a value of type 2 is read as the match source. Values 0 to 2 pass; a higher value
    // throws into Guard's error answer.
    if (source && source->type == 2) {
      if (source->value > 2) throw std::runtime_error("Unknown VEDOzevizoMatchSource");
      record.matchSource = source->value;
    }
    // Only the lowest flag bit is passed on.
    record.flags = report->GetFlags() & 1;
    // Results other than 1 and 2 reach the host as 0; for example, result 3 becomes 0.
    record.result = result == 1 || result == 2 ? result : 0;
    return m_f1(m_userData, &record);
  });
}

}  // namespace Velqa::CoreSdk
