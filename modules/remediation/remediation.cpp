// The stand-in remediation module "remediation.dll". It remediates a detection
// through the host's callbacks: a copy into the quarantine through the
// quarantine callback, then the deletion of the file through the host's file
// operations; a detection named in "restartNeeded" is left alone and answered
// with the restart flag. Its folder C:\ProgramData\Remediation\ holds config.json
// ({"createStatus": n, "remediable": [names], "restartNeeded": [names],
// "restartGeneric": true}) and journal.jsonl, one line per call with its pairs.
// No exception leaves an export. Test variants built with
// REMEDIATION_WITHOUT_GENERIC or REMEDIATION_WITHOUT_DETECTION lack that
// remediation export.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "fileprotection/abi/remediation_abi.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

// Gives each export C linkage and default visibility, so its unmangled name is visible from the
// shared library.
#define REMEDIATION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Remediation;
using Velqa::FileOperations::FileOperationsTableV2;

// Status codes answered to the host; creation can also answer a createStatus forced by the config.
constexpr std::uint32_t kInternalError = 1;
constexpr std::uint32_t kIncompatibleInterfaceVersion = 20;
constexpr std::uint32_t kMandatoryParametersAreNotAllSet = 21;
// Item type passed to the quarantine callback for every copy made here.
constexpr std::uint8_t kQuarantineItemType = 1;

// What the module keeps of its creation: the host's records live in the
// factory for as long as the module runs.
struct Instance {
  // Holds a copy of the callbacks struct taken at creation; the copyToQuarantine and
  // fileOperations pointers inside it are used as given on each remediation.
  RemediationCallbacks callbacks{};
};

// Serializes appends to journal.jsonl across threads.
std::mutex g_journalLock;

// The conversion result is ignored, so a failed conversion leaves an empty path and the files
// resolve against the working directory.
fs::path DataHost() {
  fs::path host;
  Platform::ToHostPath(L"C:\\ProgramData\\Remediation", host);
  return host;
}

// Read afresh on every call, so edits take effect at once; a missing, unreadable or non-object
// file gives an empty object, whose lookups are null.
Json::Value Config() {
  Json::Value root;
  if (Platform::ReadMachineJson(DataHost() / "config.json", root) != Platform::MachineFileRead::Read ||
      !root.isObject())
    return Json::Value(Json::objectValue);
  return root;
}

// True only for an array holding the exact string; entries that are not strings are skipped.
[[maybe_unused]] bool Listed(const Json::Value& list, const std::string& name) {
  if (!list.isArray()) return false;
  for (const auto& item : list)
    if (item.isString() && item.asString() == name) return true;
  return false;
}

// Creates the folder and sets owner-only permissions on every append, ignoring errors, then writes
// one compact JSON line.
void Journal(Json::Value line) {
  std::lock_guard guard(g_journalLock);
  std::error_code ec;
  fs::create_directories(DataHost(), ec);
  fs::permissions(DataHost(), fs::perms::owner_all, fs::perm_options::replace, ec);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::ofstream out(DataHost() / "journal.jsonl", std::ios::app);
  out << Json::writeString(builder, line) << '\n';
}

// A null C string becomes JSON null rather than an empty string.
Json::Value Text(const char* text) { return text ? Json::Value(text) : Json::Value(); }

// Null pairs and null keys are skipped; a repeated key keeps its last value.
Json::Value PairsOf(const RemediationKeyValue* pairs, std::uint64_t count) {
  Json::Value object(Json::objectValue);
  for (std::uint64_t i = 0; pairs && i < count; ++i)
    if (pairs[i].key) object[pairs[i].key] = Text(pairs[i].value);
  return object;
}

// Runs body and turns any exception into failure, so the export stays noexcept; failure must have
// body's return type.
template <typename Body>
auto Guarded(Body body, decltype(body()) failure) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Quarantine runs first, and a nonzero copy status returns before deletion, so with both flags set
// a file is never deleted unquarantined; each step's status is written into line.
[[maybe_unused]] std::uint32_t Remediate(Instance& instance, const RemediationDetectionParameters& parameters,
                                         Json::Value& line) {
  if (!parameters.file || !parameters.file->path) return kMandatoryParametersAreNotAllSet;
  if (parameters.quarantineInfectedFileBeforeDeletion) {
    const CallbackPair* pair = instance.callbacks.copyToQuarantine;
    // A requested quarantine without a callback is an internal error rather than a silent skip.
    if (!pair || !pair->function) return kInternalError;
    const auto copy = reinterpret_cast<Callbacks::CopyToQuarantine>(pair->function);
    const std::uint32_t status = copy(pair->context, parameters.quarantineGroupId, parameters.file,
                                      parameters.detectionName, kQuarantineItemType, parameters.engineVersion,
                                      parameters.vdfVersion);
    line["quarantineStatus"] = status;
    if (status != 0) return kInternalError;
  }
  if (parameters.deleteInfectedFile) {
    const FileOperationsTableV2* table = instance.callbacks.fileOperations;
    // A missing table gives an empty pair, whose null function is refused below.
    const auto& entry = table ? table->entries[Velqa::FileOperations::EntrySetInformation]
                              : Velqa::FileOperations::FileOperationPair{};
    const auto setInformation = reinterpret_cast<Velqa::FileOperations::Functions::SetInformation>(entry.function);
    if (!setInformation) return kInternalError;
    const std::uint8_t deleteFile = 1;
    std::uint32_t error = 0;
    // Deletes by setting the disposition information class to a one-byte value of 1; the error is
    // journaled even when the call succeeds.
    const bool deleted = setInformation(entry.context, parameters.file,
                                        Velqa::FileOperations::kDispositionInformationClass, &deleteFile, 1, &error);
    line["deleteStatus"] = error;
    if (!deleted) return kInternalError;
  }
  return 0;
}

// Copies each name with strdup into a new[] array with one extra null slot, so two names take
// three slots; ReleaseNames frees both kinds of allocation.
char** HandOut(const std::vector<std::string>& names) {
  auto** array = new char*[names.size() + 1];
  for (std::size_t i = 0; i < names.size(); ++i) array[i] = ::strdup(names[i].c_str());
  array[names.size()] = nullptr;
  return array;
}

// Frees count strings with free, then the array with delete[], and clears the caller's pointer;
// count must be what the export returned.
void ReleaseNames(char*** names, std::uint64_t count) {
  if (!names || !*names) return;
  for (std::uint64_t i = 0; i < count; ++i) std::free((*names)[i]);
  delete[] *names;
  *names = nullptr;
}

// A 16-byte version: four 32-bit parts.
bool WriteVersion(std::uint8_t (*version)[16], std::uint32_t major) {
  if (!version) return false;
  // Four 32-bit parts are copied in the machine's byte order: major 7 gives {7, 0, 0, 1}.
  const std::uint32_t parts[4] = {major, 0, 0, 1};
  std::memcpy(*version, parts, sizeof parts);
  return true;
}

}  // namespace

// Journals every call, successes and failures alike; a handle is written only when the status ends
// at 0.
REMEDIATION_EXPORT std::uint32_t RemediationCreateV7(const RemediationVersionRecord* version,
                                                     const RemediationConfiguration* configuration,
                                                     const RemediationCallbacks* callbacks, RemediationHandle* handle) {
  return Guarded(
      [&]() -> std::uint32_t {
        Json::Value line;
        line["call"] = "RemediationCreateV7";
        line["version"] = version ? Json::UInt64(version->version) : Json::Value();
        if (configuration) {
          Json::Value folders(Json::arrayValue);
          for (std::uint64_t i = 0; configuration->folders && i < configuration->folderCount; ++i)
            folders.append(Text(configuration->folders[i]));
          line["folders"] = folders;
          line["value"] = configuration->value;
          if (const RemediationProxy* proxy = configuration->proxy) {
            line["proxy"]["server"] = Text(proxy->server);
            line["proxy"]["port"] = proxy->port;
            line["proxy"]["user"] = Text(proxy->user);
            // The password reaches the module; only its length goes to the journal.
            line["proxy"]["passwordLength"] = Json::UInt64(proxy->password ? std::strlen(proxy->password) : 0);
          }
        }
        std::uint32_t status = 0;
        // Checks run in order: interface version, then the required pointers, then a createStatus
        // forced by the config. For example, {"createStatus": 5} answers 5 and creates nothing.
        if (!version || version->version != kRemediationInterfaceVersion) status = kIncompatibleInterfaceVersion;
        else if (!configuration || !callbacks || !handle) status = kMandatoryParametersAreNotAllSet;
        else if (const Json::Value forced = Config()["createStatus"]; forced.isUInt()) status = forced.asUInt();
        // The handle owns this Instance until RemediationDestroyV2 deletes it.
        if (status == 0) *handle = new Instance{*callbacks};
        line["status"] = status;
        Journal(line);
        return status;
      },
      kInternalError);
}

// A null or already cleared handle answers kMandatoryParametersAreNotAllSet and writes no journal
// line; otherwise the Instance is freed and the handle cleared.
REMEDIATION_EXPORT std::uint32_t RemediationDestroyV2(RemediationHandle* handle) {
  return Guarded(
      [&]() -> std::uint32_t {
        if (!handle || !*handle) return kMandatoryParametersAreNotAllSet;
        delete static_cast<Instance*>(*handle);
        *handle = nullptr;
        Json::Value line;
        line["call"] = "RemediationDestroyV2";
        Journal(line);
        return 0;
      },
      kInternalError);
}

#ifndef REMEDIATION_WITHOUT_DETECTION
// Without a result pointer nothing happens and no line is written; otherwise the result is cleared
// first, so only the fields set below are nonzero.
REMEDIATION_EXPORT void RemediationRemediateDetectionV9(RemediationHandle handle,
                                                        const RemediationDetectionParameters* parameters,
                                                        RemediationCallResult* result) {
  Guarded(
      [&]() -> int {
        if (!result) return 0;
        *result = {};
        Json::Value line;
        line["call"] = "RemediationRemediateDetectionV9";
        if (!handle || !parameters) {
          result->status = kMandatoryParametersAreNotAllSet;
        } else {
          // Strings are journaled as given, null when absent; a null detection name later reads as
          // empty, so it matches only an empty entry in restartNeeded.
          line["detectionName"] = Text(parameters->detectionName);
          line["filePath"] = parameters->file && parameters->file->path
                                 ? Json::Value(std::string(parameters->file->path, parameters->file->pathLength))
                                 : Json::Value();
          line["quarantineGroupId"] = Text(parameters->quarantineGroupId);
          line["engineVersion"] = Text(parameters->engineVersion);
          line["vdfVersion"] = Text(parameters->vdfVersion);
          // flags holds three booleans in fixed order: quarantine, delete, system cleanup.
          line["flags"].append(parameters->quarantineInfectedFileBeforeDeletion != 0);
          line["flags"].append(parameters->deleteInfectedFile != 0);
          line["flags"].append(parameters->performSystemCleanup != 0);
          line["pairs"] = PairsOf(parameters->pairs, parameters->pairCount);
          // A detection that needs a restart is left as it is until then.
          if (parameters->file && Listed(Config()["restartNeeded"], Text(parameters->detectionName).asString()))
            result->restartAfterReboot = 1;
          else
            result->status = Remediate(*static_cast<Instance*>(handle), *parameters, line);
        }
        // The journaled status and restart flag are the final values handed back to the host.
        line["status"] = Json::UInt64(result->status);
        line["restart"] = result->restartAfterReboot != 0;
        Journal(line);
        return 0;
      },
      0);
}
#endif

#ifndef REMEDIATION_WITHOUT_GENERIC
// Changes nothing here.
REMEDIATION_EXPORT void RemediationRemediateGenericV4(RemediationHandle handle,
                                                      const RemediationGenericParameters* parameters,
                                                      RemediationCallResult* result) {
  // Journals the call and sets restartAfterReboot when restartGeneric reads as true; a missing key
  // leaves both result fields zero.
  Guarded(
      [&]() -> int {
        if (!result) return 0;
        *result = {};
        Json::Value line;
        line["call"] = "RemediationRemediateGenericV4";
        if (!handle || !parameters) {
          result->status = kMandatoryParametersAreNotAllSet;
        } else {
          line["quarantineGroupId"] = Text(parameters->quarantineGroupId);
          line["engineVersion"] = Text(parameters->engineVersion);
          line["vdfVersion"] = Text(parameters->vdfVersion);
          line["pairs"] = PairsOf(parameters->pairs, parameters->pairCount);
          if (Config()["restartGeneric"].asBool()) result->restartAfterReboot = 1;
        }
        line["status"] = Json::UInt64(result->status);
        line["restart"] = result->restartAfterReboot != 0;
        Journal(line);
        return 0;
      },
      0);
}
#endif

// Lists the string entries of remediable; missing arguments answer nullptr, and an empty list
// answers an array holding only the terminator, with count 0.
REMEDIATION_EXPORT char** RemediationGetRemediableDetectionNamesV3(RemediationHandle handle, std::uint64_t* count,
                                                                   ReleaseNamesFunction* release) {
  return Guarded(
      [&]() -> char** {
        if (!handle || !count || !release) return nullptr;
        std::vector<std::string> names;
        const Json::Value config = Config();
        for (const auto& item : config["remediable"])
          if (item.isString()) names.push_back(item.asString());
        *count = names.size();
        *release = &ReleaseNames;
        return HandOut(names);
      },
      nullptr);
}

// Both version exports ignore the handle; this one reports major 2, the next one major 7.
REMEDIATION_EXPORT bool RemediationGetRdfVersion(RemediationHandle, std::uint8_t (*version)[16]) {
  return WriteVersion(version, 2);
}

REMEDIATION_EXPORT bool RemediationGetRemediationVersion(RemediationHandle, std::uint8_t (*version)[16]) {
  return WriteVersion(version, 7);
}
