// Requests and configurations the closed modules hand to the cloud plugins:
// caller options (types, ids, texts), protection-cloud custom values and
// false-positive private data, turned into engine records.

#include <cstring>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "engine/custom_options_wrapper.h"
#include "engine/plugin_instance.h"
#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace Velqa::CoreSdk;
namespace cloud = qirm::plugins::cloudscanner;
namespace fp = qirm::plugins::fpchecker;

// Reads every byte a property points to, so a record that died too early is found.
std::size_t Touch(const qirm::InputProperty* property) {
  // Adds up the length of every text the property carries; strlen walks each byte, so a pointer
  // into freed or short storage is read in full.
  std::size_t length = 0;
  if (property->kind == qirm::kInputPropertyText) {
    if (const auto* text = reinterpret_cast<const char*>(property->value)) length += std::strlen(text);
  } else if (property->kind == qirm::kInputPropertyNamedValue) {
    const auto* named = reinterpret_cast<const qirm::NamedValue*>(property->value);
    // A named value must always come with a name; a missing name fails the target.
    FUZZ_CHECK(named && named->name, "a named value without its name");
    length += std::strlen(named->name);
    // The value is read as text only for tag 0 or for the two listed ids; other tags leave it
    // unread.
    if (named->tag == 0 || property->id == 10002 || property->id == 10003)
      if (const auto* text = reinterpret_cast<const char*>(named->value)) length += std::strlen(text);
  }
  return length;
}

// Minimal report for both plugins: it frees itself on Release and always reports state 1, which
// the cloud scan must pass on as its verdict.
template <typename Base>
class RequestReport final : public Base {
 public:
  void Release() override { delete this; }
  decltype(std::declval<Base>().GetState()) GetState() override { return 1; }
};

class CloudInput final : public cloud::HashInputV1 {
 public:
  void Release() override { delete this; }
  qirm::CloudScannerStatus SetProperty(const qirm::InputProperty* property) override {
    Touch(property);
    // Only property 10001 gets the drawn refusal status; every other property is accepted.
    return property->id == 10001 ? refuse : qirm::CloudScannerStatus::ok;
  }
  qirm::CloudScannerStatus SetContext(std::uint64_t) override { return qirm::CloudScannerStatus::ok; }
  qirm::CloudScannerStatus SetHash(const char*) override { return qirm::CloudScannerStatus::ok; }
  qirm::CloudScannerStatus refuse = qirm::CloudScannerStatus::ok;
};

class CloudInstance final : public cloud::InstanceV1 {
 public:
  // No delete here, because the instance lives on the target's stack, while inputs and reports are
  // made on the heap and freed by Release.
  void Release() override {}
  cloud::InstanceOptionsV1* GetOptions() override { return nullptr; }
  qirm::CloudScannerStatus SetCallback(cloud::CallbackV1*) override { return qirm::CloudScannerStatus::ok; }
  qirm::CloudScannerStatus SetFileOperations(qirm::FopsFactoryV1*) override { return qirm::CloudScannerStatus::ok; }
  cloud::InputV1* CreateInput(std::uint32_t) override {
    auto* input = new CloudInput;
    input->refuse = refuse;
    return input;
  }
  qirm::CloudScannerStatus Scan(cloud::InputV1*, cloud::ReportV1** report) override {
    *report = new RequestReport<cloud::ReportV1>;
    // A report is handed out whatever status is drawn, so failing scans also leave one behind for
    // the caller.
    return status;
  }
  qirm::CloudScannerStatus refuse = qirm::CloudScannerStatus::ok;
  qirm::CloudScannerStatus status = qirm::CloudScannerStatus::ok;
};

class FalsePositiveInput final : public fp::FileInputV1 {
 public:
  void Release() override { delete this; }
  qirm::FpCheckerStatus SetDetectionName(const char*) override { return qirm::FpCheckerStatus::ok; }
  qirm::FpCheckerStatus SetProperty(const qirm::InputProperty* property) override {
    Touch(property);
    return qirm::FpCheckerStatus::ok;
  }
  qirm::FpCheckerStatus SetContext(std::uint64_t) override { return qirm::FpCheckerStatus::ok; }
  qirm::FpCheckerStatus SetPath(const char*) override { return qirm::FpCheckerStatus::ok; }
};

class FalsePositiveInstance final : public fp::InstanceV1 {
 public:
  void Release() override {}
  qirm::FpCheckerStatus SetFileOperations(qirm::FopsFactoryV1*) override { return qirm::FpCheckerStatus::ok; }
  fp::InputV1* CreateInput(qirm::LocalInputType) override { return new FalsePositiveInput; }
  qirm::FpCheckerStatus Check(fp::InputV1*, fp::ReportV1** report) override {
    *report = new RequestReport<fp::ReportV1>;
    return qirm::FpCheckerStatus::ok;
  }
};

// Swallows only the two exception types the wrappers use for refused values; any other exception
// escapes and ends the run.
template <typename Body>
void Expected(Body body) {
  try {
    body();
  } catch (const std::invalid_argument&) {  // a setter refused a value, a private data type out of range
  } catch (const std::runtime_error&) {     // Custom or unknown option types, custom value types, statuses
  }
}

}  // namespace

TARVEX_FUZZ_TARGET(cloud_requests) {
  Fuzz::Bytes bytes(data, size);
  // One drawn count, from 0 to 15, sizes all three lists.
  const auto count = bytes.Take<std::uint8_t>() % 16;

  // Caller options of a plugin configuration.
  std::vector<CustomOption> options(count);
  for (auto& option : options) {
    option.id = bytes.Take<std::uint8_t>();
    // Every type from 0 to 7 is tried, known or not; a text pointer is drawn only for the string
    // type and may be null.
    option.type = static_cast<CustomValueType>(bytes.Take<std::uint8_t>() % 8);
    option.value.u64 = bytes.Take<std::uint64_t>();
    if (option.type == CustomValueType::String) option.value.text = bytes.Take<std::uint8_t>() & 1 ? bytes.TakeText() : nullptr;
  }
  // An empty list is passed as a null pointer with size 0.
  const CustomOptions list{options.empty() ? nullptr : options.data(), options.size()};
  CustomOptionsWrapper wrapper;
  Expected([&] {
    wrapper.Assign(&list, [](std::uint32_t id) { return id; });
    for (const auto& option : wrapper.Options())
      if (option.type == qirm::OptionValueType::string && option.value.text) (void)std::strlen(option.value.text);
    qirm::OptionRecord record{};
    // Setting the string option must give a record with id 2 and the string type, whatever text
    // was drawn.
    wrapper.SetString(2, bytes.TakeText(), record);
    FUZZ_CHECK(record.id == 2 && record.type == qirm::OptionValueType::string, "the proxy option as it stands");
    wrapper.Remove(bytes.Take<std::uint8_t>());
  });

  // Custom values of a protection-cloud request.
  std::vector<CustomValue> values(count);
  for (auto& value : values) {
    // The name is null one time in eight, when the drawn byte is a multiple of 8.
    value.name = bytes.Take<std::uint8_t>() % 8 ? bytes.TakeText() : nullptr;
    // Taken from a signed byte, so the remainder runs from -7 to 7: -3 % 8 stays -3, and negative
    // types reach the wrapper.
    value.type = static_cast<CloudCustomValueType>(bytes.Take<std::int8_t>() % 8);
    value.value.u64 = bytes.Take<std::uint64_t>();
    if (value.type == CloudCustomValueType::String) value.value.text = bytes.Take<std::uint8_t>() & 1 ? bytes.TakeText() : nullptr;
  }
  CloudInstance cloudEngine;
  cloudEngine.refuse = static_cast<qirm::CloudScannerStatus>(bytes.Take<std::uint8_t>() % 3);
  // Each drawn status goes straight into the enum, so every value the modulo allows reaches
  // ScanCloud.
  cloudEngine.status = static_cast<qirm::CloudScannerStatus>(bytes.Take<std::uint8_t>() % 14);
  PluginInstance cloudRecord;
  cloudRecord.engineInstance = &cloudEngine;
  CloudScanObject object{};
  object.kind = CloudScanObjectType::Hash;
  // A fixed hash keeps the object itself valid, so only the custom values vary.
  object.pathOrHash = "00";
  object.customValues = values.empty() ? nullptr : values.data();
  object.customValueCount = values.size();
  std::uint32_t verdict = 0;
  Expected([&] {
    cloudRecord.ScanCloud(object, &verdict);
    // Checked only when ScanCloud returns without throwing; the verdict must then equal the
    // report's state.
    FUZZ_CHECK(verdict == 1, "the report's state as the verdict");
  });
  // Cleared so that cloudRecord no longer points at the stack-held engine once the scan is over.
  cloudRecord.engineInstance = nullptr;

  // Private data of a false-positive request.
  std::vector<PrivateDataEntry> entries(count);
  for (auto& entry : entries) {
    entry.name = bytes.TakeText();
    // Signed remainder again, so types run from -3 to 3.
    entry.type = static_cast<PrivateDataType>(bytes.Take<std::int8_t>() % 4);
    entry.value.text = bytes.TakeText();
  }
  // The extra data holds the entries, with a null pointer when there are none, and a text drawn on
  // an odd byte or null otherwise.
  const FalsePositiveExtra extra{entries.empty() ? nullptr : entries.data(), entries.size(),
                                 bytes.Take<std::uint8_t>() & 1 ? bytes.TakeText() : nullptr};
  FalsePositiveInstance fpEngine;
  PluginInstance fpRecord;
  fpRecord.engineInstance = &fpEngine;
  FalsePositiveObject request{};
  request.path = "C:\\x";
  request.detectionName = bytes.TakeText();
  request.extra = &extra;
  std::uint8_t fpVerdict = 0;
  // Only crashes and unexpected exceptions are caught here; the false-positive verdict itself is
  // not compared.
  Expected([&] { fpRecord.CheckFalsePositive(request, &fpVerdict); });
  fpRecord.engineInstance = nullptr;
  return 0;
}
