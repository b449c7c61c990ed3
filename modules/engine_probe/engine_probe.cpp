// engine_probe: brings the engine up as the service's module factory does, then
// acts only through the published parameters record, as a closed module would.
// Commands run in order:
//   record
//   scan-local PATH [--memory] [--kind N] [--trigger N] [--fops]
//   versions
//   prefix-data NAME F S | prefix-category PREFIX | prefix-active PREFIX
//   init-cloud KIND [--option ID:TYPE:VALUE]...
//   scan-cloud PATH|--hash H [--value NAME:TYPE:VALUE]...
//   check-fp PATH NAME [--memory] [--hash H] [--json TEXT]
//   check-url URL...
//   cleanup KIND
//   set-proxy HOST:PORT [USER PASSWORD]
//   cache-set NAME KEY VALUE | cache-get NAME KEY   (text caches such as "Cache:FileUrl")
//   save-caches | block-caches | unblock-caches      (as the service does at shutdown and updates)
// A failed bring-up prints the error's text and code and exits with 1.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "caching/cache_provider.h"
#include "caching/core_sdk_caches.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/service_logger.h"
#include "common/string_utils.h"
#include "common/unique_id.h"
#include "engine/abi/engine_abi.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "modules/engine_probe/cloud_commands.h"
#include "platform/core/system_root.h"

namespace {

using namespace Velqa::CoreSdk;
using Probe::As;
using Probe::Text;

// A null endpoint prints "none" instead of being read. Text turns each null string into "", so
// printf never gets a null pointer for %s.
void PrintEndpoint(const char* name, const BackendEndpoint* endpoint) {
  if (!endpoint) {
    std::printf("endpoint %s: none\n", name);
    return;
  }
  std::printf("endpoint %s: %s %s %s\n", name, endpoint->enabled ? "enabled" : "disabled", Text(endpoint->endpoint),
              Text(endpoint->certificatePath));
}

// Prints the four version numbers, the folders, the id and the product type. Each of the three
// endpoints goes through PrintEndpoint, so an absent one shows as "none".
void PrintRecord(const CoreInitializeParameters& p) {
  std::printf("version: %u.%u.%u.%u\n", p.majorVersion, p.minorVersion, p.thirdVersion, p.fourthVersion);
  std::printf("core folder: %s\n", Text(p.coreDirectory));
  std::printf("temp folder: %s\n", Text(p.temporaryDirectory));
  std::printf("unique id: %s\n", Text(p.uniqueId));
  std::printf("product type: %s\n", Text(p.productType));
  PrintEndpoint("url cloud", p.urlCloudEndpoint);
  PrintEndpoint("protection cloud", p.protectionCloudEndpoint);
  PrintEndpoint("false positive cloud", p.falsePositiveCloudEndpoint);
}

// Host functions of the report and query callbacks: each prints its record.
void PrintInfo(const LocalScanEventInfo& info) {
  // The memory flag is printed as a number, not as yes or no.
  std::printf("  object: context %" PRIu64 " trigger %u memory %u size %" PRIu64 "\n", info.context, info.trigger,
              info.isMemoryFile, info.objectSize);
}
// Shared by F1 to F3, which differ only in their label. Each answers 0 to the engine.
std::uint32_t ReportValue(const char* name, const LocalScanValueRecord* r) {
  std::printf("report %s: %u\n", name, r->value);
  PrintInfo(r->info);
  return 0;
}
std::uint32_t ReportF1(void*, const LocalScanValueRecord* r) { return ReportValue("F1", r); }
std::uint32_t ReportF2(void*, const LocalScanValueRecord* r) { return ReportValue("F2", r); }
std::uint32_t ReportF3(void*, const LocalScanValueRecord* r) { return ReportValue("F3", r); }
std::uint32_t ReportF4(void*, const LocalScanDetailRecord* r) {
  std::printf("report F4: %" PRIu64 " %" PRIu64 " %u\n", r->value1, r->value2, r->flags);
  PrintInfo(r->info);
  return 0;
}
// Walks the count values. A String value is read through the union's text member, and every other
// type through u64, with the type printed as its number.
std::uint32_t ReportF5(void*, const LocalScanValuesRecord* r) {
  std::printf("report F5: %" PRIu64 " values\n", r->count);
  PrintInfo(r->info);
  for (std::uint64_t i = 0; i < r->count; ++i) {
    const EngineValue& value = r->values[i];
    if (value.type == CustomValueType::String)
      std::printf("  value %u string %s\n", value.id, Text(value.value.text));
    else
      std::printf("  value %u type %u %" PRIu64 "\n", value.id, static_cast<unsigned>(value.type), value.value.u64);
  }
  return 0;
}
// Prints the three arguments and answers 0 for every query.
std::uint64_t QueryF1(void*, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::printf("query F1: %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", a, b, c);
  return 0;
}
std::uint32_t QueryF2(void*, const LocalScanEventInfo* info) {
  std::printf("query F2\n");
  PrintInfo(*info);
  return 0;
}
std::uint32_t QueryF3(void*, const LocalScanDetailRecord* r) {
  std::printf("query F3: %" PRIu64 " %" PRIu64 " %u\n", r->value1, r->value2, r->flags);
  return 0;
}

// The probe's own file operations: a host file per handle, every open counted.
struct ProbeFiles {
  // open counts every ProbeOpen call, failed ones included, and closed counts every ProbeClose.
  // Both are global, so they add up across several scan-local commands.
  int open = 0;
  int closed = 0;
} g_files;

// The path arrives as a pointer to UTF-8 text carried in an integer. The handle is a heap ifstream
// cast to an integer, owned until ProbeClose deletes it. It is 0 when the path does not map to a
// host path or the file will not open.
std::uint64_t ProbeOpen(std::uint64_t, std::uint64_t path, std::uint64_t) {
  ++g_files.open;
  std::filesystem::path host;
  if (!Platform::ToHostPath(Velqa::Utf8ToWide(reinterpret_cast<const char*>(path)), host)) return 0;
  auto* file = new std::ifstream(host, std::ios::binary);
  if (!*file) {
    delete file;
    return 0;
  }
  return reinterpret_cast<std::uint64_t>(file);
}
// A 0 handle deletes a null pointer, which does nothing.
void ProbeClose(std::uint64_t, std::uint64_t handle) {
  ++g_files.closed;
  delete reinterpret_cast<std::ifstream*>(handle);
}
// clear() drops the eof or fail state left by an earlier read past the end; without it the seek
// and read would fail. The result is the count actually read, so it falls short of size at the end
// of the file.
std::uint64_t ProbeRead(std::uint64_t handle, std::uint64_t buffer, std::uint64_t size, std::uint64_t offset) {
  auto* file = reinterpret_cast<std::ifstream*>(handle);
  if (!file) return 0;
  file->clear();
  file->seekg(static_cast<std::streamoff>(offset));
  file->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  return static_cast<std::uint64_t>(file->gcount());
}
// Seeks to the end and reports that position as the size. The read position left behind does not
// matter, because ProbeRead seeks before every read.
std::uint64_t ProbeSize(std::uint64_t handle, std::uint64_t, std::uint64_t, std::uint64_t) {
  auto* file = reinterpret_cast<std::ifstream*>(handle);
  if (!file) return 0;
  file->clear();
  file->seekg(0, std::ios::end);
  return static_cast<std::uint64_t>(file->tellg());
}
// Fills every slot of the table that the probe does not implement, so the engine gets 0 from them
// rather than calling a null pointer.
std::uint64_t ProbeNothing(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { return 0; }

// The path is the next argument. Options are taken while the following argument starts with "--",
// and an unknown "--" word is consumed and ignored. --memory also sets kind 1, but order matters:
// "--kind 2 --memory" ends with kind 1, and "--memory --kind 2" with kind 2. A non-numeric N makes
// stoul throw, which main turns into exit code 3.
int ScanLocal(const CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i) {
  const std::string path = args.at(++i);
  bool memory = false, fops = false;
  std::uint32_t kind = 0, trigger = 0;
  while (i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0) {
    const std::string option = args[++i];
    if (option == "--memory") memory = true, kind = 1;
    else if (option == "--fops") fops = true;
    else if (option == "--kind") kind = static_cast<std::uint32_t>(std::stoul(args.at(++i)));
    else if (option == "--trigger") trigger = static_cast<std::uint32_t>(std::stoul(args.at(++i)));
  }
  // A failed create returns 1, which stops the command loop in Run.
  PluginInstance* instance = nullptr;
  const auto created =
      As<CreatePluginInstanceFunction>(p.createPluginInstance)(p.createPluginInstance->context, CoreType::LocalEngine, &instance);
  std::printf("create instance: %u\n", static_cast<unsigned>(created));
  if (created != CoreResult::Success) return 1;
  const LocalScannerFunctions& table = *p.localScannerFunctions;
  // Both callback sets get g_files as user data, though none of the callbacks here read it.
  void* const userData = &g_files;
  std::printf("register query: %u\n", static_cast<unsigned>(As<LocalRegisterQueryCallbackFunction>(
                                           table.registerQueryCallback)(table.registerQueryCallback->context, instance,
                                                                        userData, &QueryF1, &QueryF2, &QueryF3)));
  std::printf("register report: %u\n",
              static_cast<unsigned>(As<LocalRegisterReportCallbackFunction>(table.registerReportCallback)(
                  table.registerReportCallback->context, instance, userData, &ReportF1, &ReportF2, &ReportF3, &ReportF4,
                  &ReportF5)));
  // Every slot first gets ProbeNothing, then slot 0 becomes the read and slot 1 the size. Open and
  // close are passed separately.
  if (fops) {
    FopsFunctionTable operations{};
    for (auto& entry : operations.operations) entry = &ProbeNothing;
    operations.operations[0] = &ProbeRead;
    operations.operations[1] = &ProbeSize;
    std::printf("set fops: %u\n", static_cast<unsigned>(As<LocalSetFileOperationsFunction>(table.setFileOperations)(
                                      table.setFileOperations->context, instance, 0, &ProbeOpen, &ProbeClose, &operations)));
  }
  // contents stays empty without --memory. If the path does not map to a host path, the scan still
  // runs with size 0.
  std::string contents;
  if (memory) {
    std::filesystem::path host;
    if (Platform::ToHostPath(Velqa::Utf8ToWide(path), host)) {
      std::ifstream file(host, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  // object points into path and contents, which both live until the function returns, past the
  // scan call.
  LocalScanObject object{};
  object.trigger = static_cast<ScanTrigger>(trigger);
  object.kind = static_cast<LocalScanObjectType>(kind);
  object.path = path.c_str();
  object.data = contents.data();
  object.size = contents.size();
  std::uint32_t verdict = 0;
  const auto status = As<LocalScanFunction>(table.scan)(table.scan->context, instance, &object, &verdict);
  std::printf("status: %u\nverdict: 0x%x\n", static_cast<unsigned>(status), verdict);
  if (fops) std::printf("files opened: %d closed: %d\n", g_files.open, g_files.closed);
  // The instance is released whatever the scan returned, and the command still returns 0, so a
  // failed scan does not stop the loop.
  std::printf("release instance: %u\n",
              static_cast<unsigned>(As<ReleasePluginInstanceFunction>(p.releasePluginInstance)(
                  p.releasePluginInstance->context, CoreType::LocalEngine, instance)));
  return 0;
}

// With null parameters, the core initializer hands back the info handle that every info function
// below takes. On failure nothing else is asked.
void PrintVersions(const CoreInitializeParameters& p) {
  void* info = nullptr;
  const auto result =
      As<CoreInitializerFunction>(p.coreInitializer)(p.coreInitializer->context, CoreType::LocalEngine, nullptr, &info);
  std::printf("core initializer: %u\n", static_cast<unsigned>(result));
  if (result != CoreResult::Success) return;
  auto* handle = static_cast<qirm::plugins::localscanner::InfoV1*>(info);
  const auto& table = *p.localScannerFunctions->infoFunctions;
  auto version = [&](const CallbackPair* pair) {
    const auto v = As<InfoVersionFunction>(pair)(pair->context, handle);
    // A version prints as four dot-separated numbers. A date prints with a four-digit year and
    // two-digit other fields.
    return fmt::format("{}.{}.{}.{}", v.numbers[0], v.numbers[1], v.numbers[2], v.numbers[3]);
  };
  auto date = [&](const CallbackPair* pair) {
    const auto d = As<InfoDateFunction>(pair)(pair->context, handle);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  };
  std::printf("engine version: %s\n", version(table.engineVersion).c_str());
  std::printf("vdf version: %s\n", version(table.vdfVersion).c_str());
  std::printf("engine date: %s\n", date(table.engineDate).c_str());
  std::printf("vdf date: %s\n", date(table.vdfDate).c_str());
  // The signature count is asked with two zero arguments.
  const auto count = As<InfoSignatureCountFunction>(table.vdfSignatureCount)(table.vdfSignatureCount->context, handle, 0, 0);
  std::printf("vdf signatures: %" PRIu64 "\n", count);
}

// The outputs start null, so Text prints "" for any the engine leaves unset. Texts are freed only
// through the release function the engine hands back, and only when it gives one. Nothing is freed
// when the name is not found.
void PrefixData(const CoreInitializeParameters& p, const std::string& name, std::uint32_t form, std::uint64_t display) {
  const auto& prefixes = *p.localScannerFunctions->prefixFunctions;
  char* prefix = nullptr;
  char* detection = nullptr;
  char* description = nullptr;
  char* suffix = nullptr;
  std::uint64_t flags = 0;
  ReleaseTextFunction release = nullptr;
  const bool found = As<CopyPrefixDataFunction>(prefixes.copyPrefixData)(prefixes.copyPrefixData->context, name.c_str(),
                                                                         form, display, &prefix, &detection,
                                                                         &description, &suffix, &flags, &release);
  std::printf("found: %s\n", found ? "yes" : "no");
  if (!found) return;
  std::printf("prefix: %s\ndetection: %s\ndescription: %s\nsuffix: %s\nflags: 0x%" PRIx64 "\n", Text(prefix),
              Text(detection), Text(description), Text(suffix), flags);
  // release gets the address of a loop copy of each pointer. Each of the four is released once,
  // null ones included.
  if (release)
    for (char* text : {prefix, detection, description, suffix}) release(&text);
}

// A null category text prints as an empty line.
void PrefixCategory(const CoreInitializeParameters& p, const std::string& name) {
  const auto& prefixes = *p.localScannerFunctions->prefixFunctions;
  ReleaseTextFunction release = nullptr;
  char* text =
      As<CopyPrefixCategoryFunction>(prefixes.copyPrefixCategory)(prefixes.copyPrefixCategory->context, name.c_str(), &release);
  std::printf("category: %s\n", Text(text));
  if (release) release(&text);
}

void PrefixActive(const CoreInitializeParameters& p, const std::string& name) {
  const auto& prefixes = *p.localScannerFunctions->prefixFunctions;
  const bool active = As<IsPrefixActiveFunction>(prefixes.isPrefixActive)(prefixes.isPrefixActive->context, name.c_str());
  std::printf("active: %s\n", active ? "on" : "off");
}

// Set by block-caches, which waits for the loads: busy then means blocked.
bool g_cachesBlocked = false;

// A text cache through the manager's table; a busy cache (still loading) is asked
// again, as the engine side does, for up to 10 s.
void CacheCall(const CoreInitializeParameters& p, const std::string& name, const std::string& key,
               const std::string* value) {
  // Without a cache manager in the record the command only prints "none". Any getCache status
  // other than Ok ends it after printing that status.
  const CacheManagerFunctions* manager = p.cacheManagerFunctions;
  if (!manager) {
    std::printf("cache manager: none\n");
    return;
  }
  const CacheInstanceFunctions* cache = nullptr;
  const auto found = manager->getCache(manager->context, name.c_str(), &cache);
  std::printf("get cache: %u\n", static_cast<unsigned>(found));
  if (found != CacheCallStatus::Ok) return;
  // The key is sent as a Text-typed value; the middle field is 0.
  const CacheValue keyValue{static_cast<std::uint32_t>(CacheValueType::Text), 0, key.c_str()};
  CacheValue out{};
  CacheValueRelease release = nullptr;
  CacheCallStatus status = CacheCallStatus::Busy;
  // While the cache answers Busy, the call is retried up to 1000 times with 10 ms between
  // attempts, about 10 s in all. Once block-caches has run, a single attempt is made, so Busy is
  // printed at once. Any other status ends the loop.
  for (int attempt = 0; attempt < (g_cachesBlocked ? 1 : 1000) && status == CacheCallStatus::Busy; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (value) {
      const CacheValue data{static_cast<std::uint32_t>(CacheValueType::Text), 0, value->c_str()};
      status = cache->set(cache->context, &keyValue, &data);
    } else {
      status = cache->query(cache->context, &keyValue, &out, &release);
    }
  }
  std::printf("%s: %u\n", value ? "set" : "query", static_cast<unsigned>(status));
  // Only a successful query fills out and release, and the value is handed back through release
  // after printing.
  if (!value && status == CacheCallStatus::Ok) {
    std::printf("value: %s\n", Text(static_cast<const char*>(out.data)));
    release(&out);
  }
}

// The service logger is installed first so that bring-up logs go to it. It is a local, so the
// callbacks are cleared after the final flush, before it is destroyed.
int Run(const std::vector<std::string>& args) {
  Velqa::ServiceLogger serviceLog(L"TarvexService.log");
  Logging::SetLogCallbacks(&serviceLog, &Velqa::ServiceLogWrite, &Velqa::ServiceLogIsEnabled, &Velqa::FlushServiceLoggers);
  int code = 0;
  {
    // hook is declared outside the try so the registration result lives through the whole command
    // loop. It is released at the end of this block, after the registry has dropped the loader.
    std::shared_ptr<CheckProxyChangeCallback> hook;
    try {
      // The id as the service host reads and checks it.
      const std::string id = Velqa::GetUniqueId(true);
      Velqa::Caching::RegisterCacheProvider();
      if (!Velqa::IsValidUniqueId(id)) throw std::runtime_error(fmt::format("Provided unique id {} is invalid", id));
      hook = Velqa::Tarvex::CoreSdkLoaderFactory::RegisterCoreSdkLoader(id, Logging::GetLogCallbacksV2());
    } catch (const std::system_error& e) {
      // A system_error reports its own code; any other exception reports the fixed code 40039.
      std::printf("error: %s\ncode: %d\n", e.what(), e.code().value());
      code = 1;
    } catch (const std::exception& e) {
      std::printf("error: %s\ncode: %d\n", e.what(), 40039);
      code = 1;
    }
    // Commands run only after a successful bring-up; otherwise Run returns 1 at once.
    if (code == 0) {
      const CoreInitializeParameters* p =
          Velqa::Tarvex::DiObjects::Get<CoreSdkLoader>()->InitializeParameters();
      // The loop stops at the first nonzero code. Each handler moves i onto the last argument it
      // used, so ++i lands on the next command. A missing argument makes args.at throw, and main
      // turns that into exit code 3.
      for (std::size_t i = 0; i < args.size() && code == 0; ++i) {
        const std::string& command = args[i];
        std::printf("> %s\n", command.c_str());
        if (command == "record") PrintRecord(*p);
        else if (command == "scan-local") code = ScanLocal(*p, args, i);
        else if (command == "versions") PrintVersions(*p);
        else if (command == "prefix-data") {
          const std::string name = args.at(++i);
          const auto form = static_cast<std::uint32_t>(std::stoul(args.at(++i)));
          const auto display = std::stoull(args.at(++i));
          PrefixData(*p, name, form, display);
        } else if (command == "prefix-category") PrefixCategory(*p, args.at(++i));
        else if (command == "prefix-active") PrefixActive(*p, args.at(++i));
        else if (command == "init-cloud") code = Probe::InitCloud(*p, args, i);
        else if (command == "scan-cloud") code = Probe::ScanCloud(*p, args, i);
        else if (command == "check-fp") code = Probe::CheckFalsePositive(*p, args, i);
        else if (command == "check-url") code = Probe::CheckUrls(*p, args, i);
        else if (command == "cleanup") code = Probe::Cleanup(*p, args, i);
        else if (command == "set-proxy") code = Probe::SetProxy(args, i);
        else if (command == "cache-set") {
          const std::string name = args.at(++i), key = args.at(++i), value = args.at(++i);
          CacheCall(*p, name, key, &value);
        } else if (command == "cache-get") {
          const std::string name = args.at(++i), key = args.at(++i);
          CacheCall(*p, name, key, nullptr);
        } else if (command == "save-caches") Velqa::Caching::SaveCoreSdkCaches();
        else if (command == "block-caches") {
          Velqa::Caching::BlockCoreSdkCaches();
          g_cachesBlocked = true;
        } else if (command == "unblock-caches") {
          Velqa::Caching::UnblockCoreSdkCaches();
          g_cachesBlocked = false;
        } else {
          std::printf("unknown command: %s\n", command.c_str());
          // An unknown word ends the loop with code 2. The words after it are not run.
          code = 2;
        }
        // Flushed after each command so the probe's output stays in order with anything the engine
        // writes.
        std::fflush(stdout);
      }
      // As the service's stop does: the registry lets go, then the last holder.
      Velqa::Tarvex::DiObjects::Register<CoreSdkLoader>(nullptr);
    }
  }
  // Flushing before clearing the callbacks makes sure buffered lines still reach the service
  // logger.
  Logging::Flush();
  Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr);
  return code;
}

}  // namespace

// The exit code is 0 when all went well, 1 for a failed bring-up or command, 2 for an unknown
// command, and 3 for an exception out of Run, such as a missing or non-numeric argument.
int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 3;
  }
}
