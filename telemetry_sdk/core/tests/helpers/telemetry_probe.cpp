// telemetry_probe WORKDIR RUN SERVERTYPE STEP...: drives the telemetry library in
// a process of its own, one step after the other, and prints "<step> <code>" for
// each. Steps:
//   init, uninit                  start or stop the library (log name RUN)
//   report=C/S                    a new public report of category C, subcategory S
//   file=PATH[:TYPE]              adds a file to it (type 6 unless given)
//   data=TEXT                     adds the text as JSON data
//   async, sync=MS                submits it asynchronously or synchronously
//   factory=C/S                   adds data to a report made through common/telemetry_report.h
//   sleep=MS                      waits
//   input                         waits until standard input ends
//   hold-mutex                    takes the working directory's global mutex, prints
//                                 "owned", and ends without releasing it once input ends
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "common/di_objects.h"
#include "common/telemetry_report.h"
#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "platform/ipc/mutex.h"
#include "platform/core/win_types.h"
#include "telemetry_sdk/core/library.h"
#include "telemetry_sdk/core/telemetry_report.h"

using namespace Velqa;

namespace {

void Print(const std::string& step, long code) {
  std::printf("%s %ld\n", step.c_str(), code);
  std::fflush(stdout);
}

void WaitForInputEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

bool ParseKind(const std::string& text, std::int32_t& category, std::uint32_t& subcategory) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  category = std::stoi(text.substr(0, slash));
  subcategory = static_cast<std::uint32_t>(std::stoul(text.substr(slash + 1)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::wstring workingDirectory = Platform::FromUtf8(argv[1]);
  const std::wstring run = Platform::FromUtf8(argv[2]);
  Telemetry::InitConfig config;
  config.workingDirectory = workingDirectory.c_str();
  config.logName = run.c_str();
  config.productVersion = "1.0.0.0";
  config.productId = 1;
  config.clientType = 1;
  config.serverType = std::stoi(argv[3]);
  config.protectionCloudApiKey = "kpc-key";
  config.dataCollectionApiKey = "dcs-key";

  std::unique_ptr<Telemetry::Library::TelemetryReport> report;
  for (int i = 4; i < argc; ++i) {
    const std::string step = argv[i];
    const std::size_t equals = step.find('=');
    const std::string name = step.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : step.substr(equals + 1);
    std::int32_t category = 0;
    std::uint32_t subcategory = 0;
    if (name == "init") {
      Print(name, static_cast<long>(Telemetry::Init(&config)));
    } else if (name == "uninit") {
      Print(name, static_cast<long>(Telemetry::Uninit()));
    } else if (name == "report" && ParseKind(value, category, subcategory)) {
      report = std::make_unique<Telemetry::Library::TelemetryReport>(category, subcategory);
    } else if (name == "file" && report) {
      const std::size_t colon = value.rfind(':');
      const bool typed = colon != std::string::npos && colon > 2;
      const std::wstring path = Platform::FromUtf8(typed ? value.substr(0, colon) : value);
      const auto type = static_cast<Telemetry::DataType>(typed ? std::stoi(value.substr(colon + 1)) : 6);
      Print(name, static_cast<long>(report->AddFile(path.c_str(), type, nullptr, false, 0, 0)));
    } else if (name == "data" && report) {
      Print(name, static_cast<long>(report->AddData(reinterpret_cast<const std::uint8_t*>(value.data()), value.size(),
                                                    Telemetry::DataType::JSON, "data.json", nullptr, false, 0, 0)));
    } else if (name == "async" && report) {
      Print(name, static_cast<long>(report->SubmitAsync()));
    } else if (name == "sync" && report) {
      Print(name, static_cast<long>(report->InternalSync(nullptr, static_cast<std::uint32_t>(std::stoul(value)))));
    } else if (name == "factory" && ParseKind(value, category, subcategory)) {
      // What common/telemetry_report.h does with the registered factory.
      const auto factory = Tarvex::DiObjects::Get<Telemetry::ITelemetryReportFactory>();
      auto made = factory ? factory->Create(static_cast<std::uint32_t>(category), subcategory) : nullptr;
      Print(name, made ? made->AddData("{}", 2, 1, "factory.json", nullptr, false, 0, 0) : 3);
    } else if (name == "sleep") {
      ::Sleep(static_cast<DWORD>(std::stoul(value)));
    } else if (name == "input") {
      WaitForInputEnd();
    } else if (name == "hold-mutex") {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, Telemetry::GlobalMutexName(workingDirectory).c_str());
      if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
      Print("owned", 0);
      WaitForInputEnd();
      ::_exit(0);  // ends holding it: the mutex is abandoned
    } else {
      return 2;
    }
  }
  return 0;
}
