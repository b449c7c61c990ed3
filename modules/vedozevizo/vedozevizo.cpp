// Stand-in for the URL checker "vedozevizo.dll": "url-list.txt" beside it holds
// "block X" and "suspicious X" lines (X a URL or a host name). Check reports
// every URL through the report callback before it returns.

#include <mutex>
#include <string>
#include <vector>

#include "modules/support/cloud.h"
#include "modules/support/tables.h"

namespace {

namespace url = qirm::plugins::urlchecker;
using Status = qirm::UrlCheckerStatus;
using Standin::Answer;
using Standin::Arg;
using Standin::ArgPointer;
using Standin::ArgText;
using Standin::Call;

constexpr char kModule[] = "vedozevizo.dll";
constexpr auto kComponent = qirm::LogComponent::urlCloud;
// Server and proxy option ids, handed to SetCheckerOption along with the shared state.
constexpr std::uint32_t kServerOption = static_cast<std::uint32_t>(qirm::UrlCheckerOption::server);
constexpr std::uint32_t kProxyOption = static_cast<std::uint32_t>(qirm::UrlCheckerOption::proxy);

// Report results.
constexpr std::uint32_t kBlocked = 0;
// Results that Classify returns and each URL report carries; only unlisted results have no
// match-source value.
constexpr std::uint32_t kUnlisted = 1;
constexpr std::uint32_t kSuspicious = 2;
// Report value 0 of a listed URL: its match source, the local list.
constexpr std::uint32_t kMatchSourceType = 2;
constexpr std::uint32_t kMatchSourceList = 1;

using PluginState = Standin::CloudPluginState<Status>;

// Configuration object handed out by Plugin::GetConfig. It holds the plugin's state by reference,
// so SetOption and Reset act on the state the plugin owns.
class Config final : public url::ConfigV1 {
 public:
  explicit Config(PluginState& state) : m_state(state) {}
  // Each setter only records its call and answers Status::ok; Guard is given invalidParam as its
  // fallback status.
  Status SetApiVersion(std::uint32_t major, std::uint32_t minor) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "ConfigV1.0", {Arg(major), Arg(minor)}), Status::ok); });
  }
  Status SetBaseDirectory(const char* path) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "ConfigV1.1", {ArgText(path)}), Status::ok); });
  }
  Status SetTemporaryDirectory(const char* path) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "ConfigV1.2", {ArgText(path)}), Status::ok); });
  }
  Status SetOption(const qirm::OptionRecord* option) override {
    return Standin::SetCheckerOption(kModule, "ConfigV1.3", option, kServerOption, kProxyOption, m_state);
  }
  // Clears the server held in the shared state before answering.
  Status Reset() override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "ConfigV1.4");
      m_state.SetServer(nullptr);
      return Answer(call, Status::ok);
    });
  }

 private:
  PluginState& m_state;
};

// Gathers the URLs and the caller's verdict pointer for Check. Check finds it with dynamic_cast,
// so any other input type is refused there.
class BatchInput final : public Standin::Released<url::BatchUrlsInputV1> {
 public:
  BatchInput() : Released(kModule, "InputV1.0") {}
  Status SetContext(std::uint32_t* value) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "BatchUrlsInputV1.3", {ArgPointer(value)});
      // Only the pointer is stored; Check hands it to each URL's report, so the caller must keep
      // it valid until Check returns.
      verdict = value;
      return Answer(call, Status::ok);
    });
  }
  Status AddUrl(const char* text) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "BatchUrlsInputV1.4", {ArgText(text)});
      // A null URL is answered with invalidParam and not stored, so every entry in urls holds real
      // text.
      if (!text) return Answer(call, Status::invalidParam);
      urls.emplace_back(text);
      return Answer(call, Status::ok);
    });
  }

  std::uint32_t* verdict = nullptr;
  std::vector<std::string> urls;
};

using Report = Standin::StateReport<url::ReportV1>;

class ReportInput final : public url::ReportInputV1 {
 public:
  // Holds a reference to the URL string, not a copy, so it must not outlive that string; Check
  // builds one on the stack for each URL.
  ReportInput(const std::string& address, std::uint32_t* verdict) : m_address(address), m_verdict(verdict) {}
  // The URL's text.
  std::uint64_t GetValue() override { return reinterpret_cast<std::uint64_t>(m_address.c_str()); }
  std::uint32_t* GetContext() override { return m_verdict; }

 private:
  const std::string& m_address;
  std::uint32_t* m_verdict;
};

// Every URL report carries this empty list.
class EmptyInfoList final : public url::UrlInfoListV1 {
 public:
  std::uint64_t GetCount() override { return 0; }
  url::UrlInfoV1* GetElement(std::uint64_t) override { return nullptr; }
};

// One URL's report, made of its input, the result from Classify, flags 0 and an empty list. Value
// 0 is the local-list match source for blocked or suspicious results; any other index, or an
// unlisted result, gives null.
class UrlReport final : public url::ReportUrlInfoV2 {
 public:
  UrlReport(ReportInput& input, std::uint32_t result) : m_input(input), m_result(result) {}
  url::ReportInputV1* GetInput() override { return &m_input; }
  std::uint32_t GetResult() override { return m_result; }
  std::uint32_t GetFlags() override { return 0; }
  url::UrlInfoListV1* GetList() override { return &m_list; }
  const url::ReportValue* GetValue(std::uint32_t index) override {
    return index == 0 && m_result != kUnlisted ? &m_matchSource : nullptr;
  }

 private:
  ReportInput& m_input;
  std::uint32_t m_result;
  EmptyInfoList m_list;
  url::ReportValue m_matchSource{0, kMatchSourceType, kMatchSourceList};
};

// "scheme://host[:port]/..." gives host; a text without scheme is taken as it is.
std::string HostOf(const std::string& address) {
  const auto scheme = address.find("://");
  const std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = address.find_first_of(":/?#", begin);
  return address.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::uint32_t Classify(const std::vector<Standin::TableLine>& list, const std::string& address) {
  const std::string lower = Standin::ToLowerAscii(address);
  const std::string host = Standin::ToLowerAscii(HostOf(address));
  for (const auto& line : list) {
    const std::string entry = Standin::ToLowerAscii(line.rest);
    // An empty entry never matches, so a blank line cannot match an address whose host is empty.
    if (entry.empty() || (entry != lower && entry != host)) continue;
    if (line.word == "block") return kBlocked;
    if (line.word == "suspicious") return kSuspicious;
  }
  return kUnlisted;
}

// Operation0 only records its value; SetOption takes its status from the call's OptionStatus for
// that id.
class InstanceOptions final : public url::InstanceOptionsV1 {
 public:
  Status Operation0(std::uint32_t value) override {
    return Standin::Guard(Status::invalidParam,
                          [&] { return Answer(Call(kModule, "InstanceOptionsV1.0", {Arg(value)}), Status::ok); });
  }
  Status SetOption(std::uint32_t id, std::uint32_t value) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InstanceOptionsV1.1", {Arg(id), Arg(value)});
      return Standin::StatusOf<Status>(call.OptionStatus(0, id));
    });
  }
};

// Keeps the report callback under m_mutex and classifies batch inputs in Check.
class Instance final : public Standin::Released<url::InstanceV1> {
 public:
  explicit Instance(qirm::LogInterfaceV1* log) : Released(kModule, "InstanceV1.0"), m_log(log) {}
  url::InstanceOptionsV1* GetOptions() override {
    return Standin::Guard<url::InstanceOptionsV1*>(nullptr, [&]() -> url::InstanceOptionsV1* {
      Call call(kModule, "InstanceV1.1");
      return call.Missing() ? nullptr : &m_options;
    });
  }
  Status SetCallback(url::CallbackV1* callback) override {
    return Standin::Guard(Status::invalidParam, [&] {
      Call call(kModule, "InstanceV1.2", {ArgPointer(callback)});
      // Only a report-kind callback that casts to CallbackReportUrlInfoV1 is kept; anything else,
      // null included, answers invalidParam and leaves the earlier callback in place.
      auto* report = callback && callback->GetKind() == url::kCallbackKindReport
                         ? dynamic_cast<url::CallbackReportUrlInfoV1*>(callback)
                         : nullptr;
      if (!report) return Answer(call, Status::invalidParam);
      std::lock_guard lock(m_mutex);
      m_report = report;
      return Answer(call, Status::ok);
    });
  }
  url::InputV1* CreateInput(std::uint32_t kind) override {
    return Standin::Guard<url::InputV1*>(nullptr, [&]() -> url::InputV1* {
      Call call(kModule, "InstanceV1.3", {Arg(kind)});
      if (call.Missing()) return nullptr;
      // The call may replace the requested kind; only the batch-URLs kind yields a new BatchInput,
      // and any other kind yields null.
      return (call.Get() && call.Get()->kind ? *call.Get()->kind : kind) == url::kInputBatchUrls ? new BatchInput
                                                                                                  : nullptr;
    });
  }
  Status Check(url::InputV1* input, url::ReportV1** report) override {
    return Standin::Guard(Status::requestError, [&] {
      Call call(kModule, "InstanceV1.4", {ArgPointer(input)});
      // *report is nulled first, so no failing path leaves an earlier pointer behind.
      if (report) *report = nullptr;
      auto* batch = dynamic_cast<BatchInput*>(input);
      if (!report || !batch) return Answer(call, Status::invalidParam);
      url::CallbackReportUrlInfoV1* callback;
      {
        // The callback is copied under the lock and used without it, so a SetCallback during the
        // loop does not change where this Check reports.
        std::lock_guard lock(m_mutex);
        callback = m_report;
      }
      // The list is read again on every Check, so edits to the file apply from the next call.
      const auto list = Standin::ReadTable(L"url-list.txt");
      // Bit 1 marks a blocked URL and bit 2 a suspicious one; a batch with one of each gives 3.
      std::uint32_t state = 0;
      for (const auto& address : batch->urls) {
        const std::uint32_t result = Classify(list, address);
        if (result == kBlocked) state |= 1;
        if (result == kSuspicious) state |= 2;
        Standin::Log(m_log, qirm::LogLevel::debug, kComponent, address + ": result " + std::to_string(result));
        // Reported here, before Check returns: the caller's verdict lives only as long as the call.
        if (callback) {
          ReportInput reportInput(address, batch->verdict);
          UrlReport urlReport(reportInput, result);
          callback->ReportUrlInfo(&urlReport);
        }
      }
      // A report is created only when the call is not Missing, with its state passed through
      // ForcedState.
      if (!call.Missing()) {
        *report = new Report(kModule, Standin::ForcedState(call, state));
      }
      return Answer(call, Status::ok);
    });
  }

 private:
  qirm::LogInterfaceV1* m_log;
  InstanceOptions m_options;
  std::mutex m_mutex;
  url::CallbackReportUrlInfoV1* m_report = nullptr;
};

// Owns the Config bound to the base's m_state; GetConfig returns it unless the call is Missing.
class Plugin final : public Standin::CloudPlugin<url::PluginV1, Status, url::InstanceV1, Instance> {
 public:
  explicit Plugin(qirm::LogInterfaceV1* log) : CloudPlugin(kModule, kComponent, log), m_config(m_state) {}
  url::ConfigV1* GetConfig() override {
    return Standin::Guard<url::ConfigV1*>(nullptr, [&]() -> url::ConfigV1* {
      Call call(kModule, "PluginV1.1");
      return call.Missing() ? nullptr : &m_config;
    });
  }

 private:
  Config m_config;
};

constexpr Standin::PluginDescription kDescription{"vedozevizo", qirm::PluginType::urlChecker, {1, 0, 0, 0}};

}  // namespace

QIRM_EXPORT const Standin::PluginDescription* QIRMPluginDescribe() { return &kDescription; }

// Creates the plugin with the host's log interface; Guard is given null as the fallback result.
QIRM_EXPORT qirm::PluginV1* QIRMPluginCreate(qirm::LogInterfaceV1* log) {
  return Standin::Guard<qirm::PluginV1*>(nullptr, [&] { return new Plugin(log); });
}
