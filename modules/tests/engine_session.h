#pragma once
// The engine as the loader brings it up: the core from "qirm.dll", plugins
// loaded into it by full path, and the scanner-update object with its input
// called in the loader's order.

#include <string>

#include "modules/tests/engine_folder.h"
#include "modules/tests/host_objects.h"

namespace StandinTests {

class EngineSession {
 public:
  explicit EngineSession(EngineFolder& folder) : m_folder(folder) {
    HMODULE library = folder.Load(L"qirm.dll");
    auto createInput = EngineFolder::Export<qirm::QIRMCreateCoreInputFunction>(library, "QIRMCreateCoreInput");
    auto createCore = EngineFolder::Export<qirm::QIRMCreateCoreFunction>(library, "QIRMCreateCore");
    qirm::CoreInputV1* input = createInput();
    input->SetApiVersion(2, 0);
    input->SetLogInterface(&log);
    status = createCore(input, &core);
    input->Release();
  }
  ~EngineSession() {
    if (update) update->Release();
    if (core) core->Release();
  }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Loads a plugin library into the core; the status and the id it got.
  qirm::CoreStatus LoadPlugin(const std::string& name, std::uint32_t& id) {
    qirm::PluginInfoV1* info = nullptr;
    const auto result = core->GetPlugins()->LoadPlugin(EngineFolder::PathUtf8(name).c_str(), &info);
    id = info ? info->GetId() : 0;
    if (info) info->Release();
    return result;
  }

  // The scanner-update object, its input called as the loader calls it: 1, 3, 2, 5, 7, 6, 4.
  qirm::ScannerUpdateStatus CreateUpdate() {
    HMODULE library = m_folder.Load(L"zarerirez_update.dll");
    auto createInput = EngineFolder::Export<qirm::ZARerirezUpdateInputCreateFunction>(library, "ZARerirezUpdateInputCreate");
    auto create = EngineFolder::Export<qirm::ZARerirezUpdateCreateFunction>(library, "ZARerirezUpdateCreate");
    qirm::keupdate::ZARerirezUpdateInputV1* input = createInput();
    const std::string folder = EngineFolder::PathUtf8("");
    const std::string coreFolder = folder.substr(0, folder.size() - 1);
    input->SetApiVersion(2, 3);
    input->SetLogInterface(&log);
    input->SetCore(core);
    input->SetCoreDirectory(coreFolder.c_str());
    input->SetAssetsDirectory("C:\\Program Files\\Tarvex SDK\\");
    input->SetTemporaryDirectory((folder + "temp-tvx").c_str());
    input->SetMode(0);
    const auto result = create(input, &update);
    input->Release();
    return result;
  }

  TestLog log;
  qirm::CoreV1* core = nullptr;
  qirm::CoreStatus status = qirm::CoreStatus::ok;
  qirm::keupdate::ZARerirezUpdateV2* update = nullptr;

 private:
  EngineFolder& m_folder;
};

}  // namespace StandinTests
