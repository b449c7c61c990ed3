/*
 * Handles the probe's cloud-related commands, each reading its arguments from a shared word list
 * and moving the caller's index i past the words it used. The handlers turn those words into the
 * plugin's request records, call the plugin through function pointers held in
 * CoreInitializeParameters, and print each result code and verdict as a line on stdout. Scanning
 * commands create a plugin instance, register callbacks that print, make one call and release the
 * instance. Text handed to the plugin lives in local strings whose c_str pointers are taken only
 * after their containers stop growing.
 */
#include "modules/engine_probe/cloud_commands.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/proxy_settings.h"
#include "common/string_utils.h"
#include "platform/core/system_root.h"

namespace Probe {
namespace {

using namespace Velqa::CoreSdk;

// "A:B:C" split at its first two colons; the last part keeps further colons.
std::vector<std::string> SplitTriple(const std::string& text) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  // Example: "5:2:a:b" yields "5", "2" and "a:b"; "5:2" or "5" throws, and with no first colon the
  // second search is skipped.
  if (second == std::string::npos) throw std::invalid_argument("expected A:B:C, got " + text);
  return {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

std::string ReadHostFile(const std::string& windowsPath) {
  std::filesystem::path host;
  // Returns empty when the path has no host mapping.
  if (!Platform::ToHostPath(Velqa::Utf8ToWide(windowsPath), host)) return {};
  std::ifstream file(host, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void PrintValue(const EngineValue* value) {
  if (!value) return;
  // Only String values print text; every other type prints the value's 64-bit member as a number.
  if (value->type == CustomValueType::String)
    std::printf(" value %u string %s", value->id, Text(value->value.text));
  else
    std::printf(" value %u type %u %" PRIu64, value->id, static_cast<unsigned>(value->type), value->value.u64);
}

void PrintInfo(const CloudScanEventInfo& info) {
  // Any kind other than File is labelled as a hash.
  std::printf(" %s %s", info.kind == CloudScanObjectType::File ? "file" : "hash", Text(info.pathOrHash));
  if (info.fileHash) std::printf(" file hash %s", info.fileHash);
}

// These report and upload callbacks ignore their context, which is registered as null, and each
// returns 0.
std::uint32_t CloudState(void*, const CloudScanStateRecord* r) {
  std::printf("cloud report state: %u", r->state);
  PrintInfo(r->info);
  PrintValue(r->value);
  std::printf("\n");
  return 0;
}
std::uint32_t CloudValue(void*, const CloudScanValueRecord* r) {
  std::printf("cloud report value: %" PRIu64 "\n", r->value);
  return 0;
}
std::uint32_t CloudValues(void*, const CloudScanValuePairRecord* r) {
  std::printf("cloud report values: %" PRIu64 " %" PRIu64 "\n", r->value1, r->value2);
  return 0;
}
std::uint32_t UploadRequested(void*, const CloudScanEventInfo* info) {
  std::printf("cloud upload requested:");
  PrintInfo(*info);
  std::printf("\n");
  return 0;
}
std::uint32_t UploadProgress(void*, const CloudScanValuePairRecord* r) {
  std::printf("cloud upload progress: %" PRIu64 " %" PRIu64 "\n", r->value1, r->value2);
  return 0;
}
std::uint32_t UploadStatus(void*, const CloudScanStatusRecord* r) {
  std::printf("cloud upload status: %u\n", r->status);
  return 0;
}
std::uint32_t UrlReport(void*, const UrlReportRecord* r) {
  // The stand-in's input value is the URL's text.
  std::printf("url report: %s result %u match %u flags %u entries %" PRIu64 "\n",
              Text(reinterpret_cast<const char*>(r->inputValue)), r->result, r->matchSource, r->flags, r->count);
  return 0;
}

PluginInstance* CreateInstance(const CoreInitializeParameters& p, CoreType kind) {
  PluginInstance* instance = nullptr;
  // The function pointer is called with the context stored beside it; any result other than
  // Success is printed and yields null, so callers stop.
  const auto created =
      As<CreatePluginInstanceFunction>(p.createPluginInstance)(p.createPluginInstance->context, kind, &instance);
  std::printf("create instance: %u\n", static_cast<unsigned>(created));
  return created == CoreResult::Success ? instance : nullptr;
}

void ReleaseInstance(const CoreInitializeParameters& p, CoreType kind, PluginInstance* instance) {
  std::printf("release instance: %u\n",
              static_cast<unsigned>(As<ReleasePluginInstanceFunction>(p.releasePluginInstance)(
                  p.releasePluginInstance->context, kind, instance)));
}

bool NextIsOption(const std::vector<std::string>& args, std::size_t i) {
  // True when the next word starts with "--"; with {"init-cloud", "2", "--option", "0:3:x"} and i
  // at 1 it holds.
  return i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0;
}

// The caller's options with their texts; `CustomOptions` points into it.
struct OptionList {
  // Storage for String option text, in the same order as the String entries in items.
  std::vector<std::string> texts;
  std::vector<CustomOption> items;
  CustomOptions record{};

  void AddText(std::uint32_t id, const std::string& text) {
    texts.push_back(text);
    items.push_back({id, CustomValueType::String, {}});
  }
  // Takes "id:type:value"; Boolean is true only for "1" or "true", and any type not listed parses
  // the value as an unsigned 64-bit number.
  void Add(const std::string& spec) {
    const auto parts = SplitTriple(spec);
    CustomOption option{};
    option.id = static_cast<std::uint32_t>(std::stoul(parts[0]));
    option.type = static_cast<CustomValueType>(std::stoul(parts[1]));
    switch (option.type) {
      case CustomValueType::Boolean: option.value.boolean = parts[2] == "1" || parts[2] == "true"; break;
      case CustomValueType::Int64: option.value.i64 = std::stoll(parts[2]); break;
      // Only the storage is kept here; the pointer is set in Finish.
      case CustomValueType::String: texts.push_back(parts[2]); break;
      case CustomValueType::DoubleFloat: option.value.f64 = std::stod(parts[2]); break;
      default: option.value.u64 = std::stoull(parts[2]); break;
    }
    items.push_back(option);
  }
  const CustomOptions* Finish() {
    // Texts in the order their options were added.
    std::size_t text = 0;
    // Pointers are taken only now because growing texts could move the strings and their character
    // buffers.
    for (auto& item : items)
      if (item.type == CustomValueType::String) item.value.text = texts.at(text++).c_str();
    // The returned pointer aims at record, which points into items, so the list must outlive its
    // use and take no more Adds.
    record = {items.empty() ? nullptr : items.data(), items.size()};
    return &record;
  }
};

}  // namespace

bool IsCommand(const std::string& word) {
  // Also marks where free-form word lists end for CheckUrls and SetProxy.
  for (const char* name : {"record", "scan-local", "versions", "prefix-data", "prefix-category", "prefix-active",
                           "init-cloud", "scan-cloud", "check-fp", "check-url", "cleanup", "set-proxy"})
    if (word == name) return true;
  return false;
}

int InitCloud(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  // The number is cast straight to CoreType; any kind other than the two named clouds takes the
  // URL endpoint.
  const auto kind = static_cast<CoreType>(std::stoul(args.at(++i)));
  OptionList options;
  const BackendEndpoint* endpoint = kind == CoreType::ProtectionCloud      ? p.protectionCloudEndpoint
                                    : kind == CoreType::FalsePositiveCloud ? p.falsePositiveCloudEndpoint
                                                                           : p.urlCloudEndpoint;
  // The checkers take their server and certificate as options 0 and 1.
  if (kind != CoreType::ProtectionCloud && endpoint && endpoint->enabled) {
    options.AddText(0, Text(endpoint->endpoint));
    options.AddText(1, Text(endpoint->certificatePath));
  }
  // An unrecognised option word is skipped on its own, and a following value that does not start
  // with "--" ends the loop.
  while (NextIsOption(args, i)) {
    const std::string option = args[++i];
    if (option == "--option") options.Add(args.at(++i));
  }
  const CustomOptions* custom = options.Finish();
  CloudScanner::GlobalConfig cloud{};
  FalsePositiveChecker::GlobalConfig checker{};
  const void* config = &checker;
  // config points at whichever of the two structures is filled; the protection cloud gets its
  // endpoint as fields rather than as options.
  if (kind == CoreType::ProtectionCloud) {
    cloud.baseDirectory = p.temporaryDirectory;
    cloud.server = endpoint ? endpoint->endpoint : nullptr;
    cloud.certificatePath = endpoint ? endpoint->certificatePath : nullptr;
    cloud.customOptions = custom;
    config = &cloud;
  } else {
    checker.baseDirectory = p.temporaryDirectory;
    checker.customOptions = custom;
  }
  void* output = nullptr;
  const auto result = As<CoreInitializerFunction>(p.coreInitializer)(p.coreInitializer->context, kind, config, &output);
  std::printf("init-cloud: %u\n", static_cast<unsigned>(result));
  // Returns 0 whatever the initializer's result, which is only printed.
  return 0;
}

int ScanCloud(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  CloudScanObject object{};
  std::string target = args.at(++i);
  // "--hash" makes the next word a hash rather than a file path.
  if (target == "--hash") {
    object.kind = CloudScanObjectType::Hash;
    target = args.at(++i);
  }
  std::vector<std::string> names, texts;
  std::vector<CustomValue> values;
  while (NextIsOption(args, i)) {
    const std::string option = args[++i];
    if (option != "--value") continue;
    // Each "--value" takes "name:type:value" with a numeric type.
    const auto parts = SplitTriple(args.at(++i));
    CustomValue value{};
    value.type = static_cast<CloudCustomValueType>(std::stol(parts[1]));
    names.push_back(parts[0]);
    switch (value.type) {
      case CloudCustomValueType::String: texts.push_back(parts[2]); break;
      case CloudCustomValueType::Boolean: value.value.boolean = parts[2] == "1" || parts[2] == "true"; break;
      case CloudCustomValueType::UInt32: {
        const auto number = static_cast<std::uint32_t>(std::stoul(parts[2]));
        // The 32-bit number fills the leading bytes of the value.
        std::memcpy(value.value.bytes, &number, sizeof number);
        break;
      }
      case CloudCustomValueType::Int32: {
        const auto number = static_cast<std::int32_t>(std::stol(parts[2]));
        std::memcpy(value.value.bytes, &number, sizeof number);
        break;
      }
      default: value.value.i64 = std::stoll(parts[2]); break;
    }
    values.push_back(value);
  }
  std::size_t text = 0;
  // Names and texts are attached only after parsing, for the same reason as in OptionList::Finish;
  // texts match String values in order.
  for (std::size_t v = 0; v < values.size(); ++v) {
    values[v].name = names[v].c_str();
    if (values[v].type == CloudCustomValueType::String) values[v].value.text = texts.at(text++).c_str();
  }
  object.pathOrHash = target.c_str();
  // A file without its hash: the plugin hashes it itself.
  object.fileHash = "";
  object.customValues = values.empty() ? nullptr : values.data();
  object.customValueCount = values.size();
  object.context = 7;

  PluginInstance* instance = CreateInstance(p, CoreType::ProtectionCloud);
  if (!instance) return 0;
  // Callbacks are registered with a null context before the scan, so its reports print as they
  // arrive.
  const ProtectionCloudFunctions& table = *p.protectionCloudFunctions;
  std::printf("register report: %u\n",
              static_cast<unsigned>(As<CloudRegisterReportCallbackFunction>(table.registerReportCallback)(
                  table.registerReportCallback->context, instance, nullptr, &CloudState, &CloudValue, &CloudValues)));
  std::printf("register upload: %u\n",
              static_cast<unsigned>(As<CloudRegisterUploadCallbackFunction>(table.registerUploadCallback)(
                  table.registerUploadCallback->context, instance, nullptr, &UploadRequested, &UploadProgress,
                  &UploadStatus)));
  std::uint32_t verdict = 0;
  const auto status = As<CloudScanFunction>(table.scan)(table.scan->context, instance, &object, &verdict);
  std::printf("status: %u\nverdict: 0x%x\n", static_cast<unsigned>(status), verdict);
  // Every path that gets past instance creation releases the instance.
  ReleaseInstance(p, CoreType::ProtectionCloud, instance);
  return 0;
}

int CheckFalsePositive(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  const std::string path = args.at(++i);
  const std::string name = args.at(++i);
  bool memory = false;
  std::string hash, json;
  bool withHash = false, withJson = false;
  while (NextIsOption(args, i)) {
    const std::string option = args[++i];
    if (option == "--memory") memory = true;
    else if (option == "--hash") withHash = true, hash = args.at(++i);
    else if (option == "--json") withJson = true, json = args.at(++i);
  }
  // With --memory the file is read in full and passed as data, so contents must outlive the check
  // call.
  const std::string contents = memory ? ReadHostFile(path) : std::string();
  const FalsePositiveHash hashHolder{hash.c_str()};
  const FalsePositiveExtra extra{nullptr, 0, json.c_str()};
  FalsePositiveObject object{};
  object.kind = memory ? FalsePositiveObjectType::MemoryFile : FalsePositiveObjectType::File;
  object.path = path.c_str();
  object.data = contents.data();
  object.size = contents.size();
  // The hash and extra records are attached only when their options were given.
  object.hash = withHash ? &hashHolder : nullptr;
  object.detectionName = name.c_str();
  object.extra = withJson ? &extra : nullptr;

  PluginInstance* instance = CreateInstance(p, CoreType::FalsePositiveCloud);
  if (!instance) return 0;
  const FalsePositiveFunctions& table = *p.falsePositiveFunctions;
  std::uint8_t verdict = 0;
  const auto status = As<FalsePositiveCheckFunction>(table.check)(table.check->context, instance, &object, &verdict);
  std::printf("status: %u\nverdict: %u\n", static_cast<unsigned>(status), static_cast<unsigned>(verdict));
  ReleaseInstance(p, CoreType::FalsePositiveCloud, instance);
  return 0;
}

int CheckUrls(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  std::vector<std::string> urls;
  while (i + 1 < args.size() && !IsCommand(args[i + 1])) urls.push_back(args[++i]);
  std::vector<const char*> texts;
  for (const auto& address : urls) texts.push_back(address.c_str());
  // texts holds pointers into urls, and both live until the check returns.
  const UrlCheckRequest request{texts.empty() ? nullptr : texts.data(), texts.size()};

  PluginInstance* instance = CreateInstance(p, CoreType::UrlCloud);
  if (!instance) return 0;
  const UrlCheckerFunctions& table = *p.urlCheckerFunctions;
  std::printf("register report: %u\n", static_cast<unsigned>(As<UrlRegisterReportCallbackFunction>(
                                           table.registerReportCallback)(table.registerReportCallback->context,
                                                                         instance, nullptr, &UrlReport)));
  std::uint32_t verdict = 0;
  const auto status = As<UrlCheckFunction>(table.check)(table.check->context, instance, &request, &verdict);
  std::printf("status: %u\nverdict: 0x%x\n", static_cast<unsigned>(status), verdict);
  ReleaseInstance(p, CoreType::UrlCloud, instance);
  return 0;
}

int Cleanup(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  const auto kind = static_cast<CoreType>(std::stoul(args.at(++i)));
  std::uint32_t status = 0;
  // Kinds other than the two named clouds use the URL checker's cleanup.
  if (kind == CoreType::ProtectionCloud) {
    const auto* pair = p.protectionCloudFunctions->cleanupThread;
    status = static_cast<std::uint32_t>(As<CloudCleanupThreadFunction>(pair)(pair->context));
  } else if (kind == CoreType::FalsePositiveCloud) {
    const auto* pair = p.falsePositiveFunctions->cleanupThread;
    status = static_cast<std::uint32_t>(As<FalsePositiveCleanupThreadFunction>(pair)(pair->context));
  } else {
    const auto* pair = p.urlCheckerFunctions->cleanupThread;
    status = static_cast<std::uint32_t>(As<UrlCleanupThreadFunction>(pair)(pair->context));
  }
  std::printf("cleanup: %u\n", status);
  return 0;
}

int SetProxy(const std::vector<std::string>& args, std::size_t& i) {
  const std::string address = args.at(++i);
  Velqa::ProxySettings settings;
  // Split at the last colon: "host:8080" gives host and 8080; with no colon the whole word is the
  // server and the port is 0.
  const auto colon = address.rfind(':');
  settings.server = address.substr(0, colon);
  settings.port = colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
  // User and password are read only when two more words exist and the first of them is not a
  // command name.
  if (i + 2 < args.size() && !IsCommand(args[i + 1])) {
    settings.user = args[++i];
    settings.password = args[++i];
  }
  Velqa::SaveProxySettings(settings);
  std::printf("set-proxy: done\n");
  return 0;
}

}  // namespace Probe
