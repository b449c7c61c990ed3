// A library for the interface tests, built with hidden visibility like an engine library:
// it hands out engine objects behind their base interfaces and casts the host's callbacks.

#include <string>

#include "engine/abi/engine_abi.h"

namespace {

namespace cloud = qirm::plugins::cloudscanner;
namespace local = qirm::plugins::localscanner;
namespace url = qirm::plugins::urlchecker;

// Handed out as its base GlobalConfigV1. Only SetServer keeps its argument; every other setter
// returns a value-initialized status and has no effect.
class Config final : public cloud::GlobalConfigV2 {
 public:
  qirm::CloudScannerStatus SetApiVersion(std::uint32_t, std::uint32_t) override { return {}; }
  qirm::CloudScannerStatus SetBaseDirectory(const char*) override { return {}; }
  qirm::CloudScannerStatus SetTemporaryDirectory(const char*) override { return {}; }
  qirm::CloudScannerStatus SetNumber1(std::uint16_t) override { return {}; }
  qirm::CloudScannerStatus SetNumber2(std::uint32_t) override { return {}; }
  qirm::CloudScannerStatus SetNumber3(std::uint32_t) override { return {}; }
  qirm::CloudScannerStatus SetNumber4(std::uint16_t) override { return {}; }
  qirm::CloudScannerStatus SetNumber5(std::uint32_t) override { return {}; }
  qirm::CloudScannerStatus SetNumber6(std::uint32_t) override { return {}; }
  qirm::CloudScannerStatus SetServer(const char* server) override {
    // A null server is stored as an empty string, so AbiProbeConfigServer then reads back empty
    // text.
    this->server = server ? server : "";
    return qirm::CloudScannerStatus::ok;
  }
  qirm::CloudScannerStatus SetCertificatePath(const char*) override { return {}; }
  qirm::CloudScannerStatus SetProxy(const char*) override { return {}; }
  qirm::CloudScannerStatus SetOption(const qirm::OptionRecord*) override { return {}; }
  qirm::CloudScannerStatus Reset() override { return {}; }
  qirm::CloudScannerStatus SetNumber7(std::uint32_t) override { return {}; }

  std::string server;
};

// Owned by whoever receives it from AbiProbeInput. Release deletes it, so it must not be touched
// after that call.
class FileInput final : public local::FileInputV1 {
 public:
  void Release() override { delete this; }
  qirm::LocalInputType GetType() override { return qirm::LocalInputType::file; }
  qirm::LocalScannerStatus SetTrigger(std::uint32_t) override { return {}; }
  qirm::LocalScannerStatus SetContext(std::uint64_t) override { return {}; }
  qirm::LocalScannerStatus SetPath(const char*) override { return {}; }
};

class MemoryInput final : public local::MemoryFileInputV1 {
 public:
  void Release() override { delete this; }
  qirm::LocalInputType GetType() override { return qirm::LocalInputType::memoryFile; }
  qirm::LocalScannerStatus SetTrigger(std::uint32_t) override { return {}; }
  qirm::LocalScannerStatus SetContext(std::uint64_t) override { return {}; }
  qirm::LocalScannerStatus SetPath(const char*) override { return {}; }
  qirm::LocalScannerStatus SetData(const void*, std::uint64_t) override { return {}; }
};

// A fixed report handed out as its base ReportUrlInfoV1, with no input, list or values, flags 0
// and result 2.
class UrlReport final : public url::ReportUrlInfoV2 {
 public:
  url::ReportInputV1* GetInput() override { return nullptr; }
  std::uint32_t GetResult() override { return 2; }
  std::uint32_t GetFlags() override { return 0; }
  url::UrlInfoListV1* GetList() override { return nullptr; }
  const url::ReportValue* GetValue(std::uint32_t) override { return nullptr; }
};

// Library-wide instances. Every call to the exports below returns these same objects, and the
// config keeps the last server set.
Config g_config;
UrlReport g_report;

}  // namespace

QIRM_EXPORT cloud::GlobalConfigV1* AbiProbeConfig() { return &g_config; }
// The returned pointer stays valid only until a later SetServer call replaces the stored string.
QIRM_EXPORT const char* AbiProbeConfigServer() { return g_config.server.c_str(); }
QIRM_EXPORT url::ReportUrlInfoV1* AbiProbeUrlReport() { return &g_report; }
// kind 0 gives a FileInput and any other value a MemoryInput. Each is freshly allocated and freed
// by its own Release.
QIRM_EXPORT local::InputV1* AbiProbeInput(std::uint32_t kind) {
  if (kind == 0) return new FileInput;
  return new MemoryInput;
}

// Answers which callback class the host's object turned out to be, after calling it:
// 1 report (slot 2 with a null event), 2 query (slot 3 with a null event), 0 neither.
QIRM_EXPORT std::uint32_t AbiProbeCallback(local::CallbackV1* callback) {
  // The report class is tried first, so an object deriving from both callback classes answers 1
  // and its query method is never called.
  if (auto* report = dynamic_cast<local::CallbackReportStateV1*>(callback)) {
    report->ReportState(nullptr);
    return 1;
  }
  if (auto* query = dynamic_cast<local::CallbackQueryEventV1*>(callback)) {
    query->QueryObject(nullptr);
    return 2;
  }
  return 0;
}
