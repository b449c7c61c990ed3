// A detection of the real-time module in detection mode 0: the module
// remediates the file through the service's remediation callback (the wrapper
// over the stand-in remediation module and the file-operations table) and the
// service publishes the outcome as "RemediationFinished".

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/tests/remediation_machine.h"

namespace {

using namespace RemediationTesting;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::RealTimeProtectionService;

class RtpRemediation : public RemediationMachine {
 protected:
  void SetUp() override {
    RemediationMachine::SetUp();
    fs::create_directories(DataFolder() / "trigger");
  }
  std::unique_ptr<RealTimeProtectionService> Make() {
    auto service = std::make_unique<RealTimeProtectionService>(m_sdk, nullptr);
    service->SetEventCallback([this](const std::string&, const std::string& event, const Json::Value& payload) {
      std::lock_guard lock(m_lock);
      if (event == "RemediationFinished") m_finished.push_back(payload["data"]);
      m_changed.notify_all();
      return 1;
    });
    return service;
  }
  Json::Value Finished(std::size_t n) {
    std::unique_lock lock(m_lock);
    EXPECT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_finished.size() >= n; }));
    return m_finished.size() >= n ? m_finished[n - 1] : Json::Value();
  }
  void Detect(const std::string& name) const {
    EngineTesting::WriteFile(DataFolder() / "trigger" / (name + ".json"),
                             R"({"event": "MalwareFound", "filePath": "C:\\Data\\bad.bin", "malwareName": "Eicar"})");
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Json::Value> m_finished;
};

TEST_F(RtpRemediation, TheOutcomeOfTheWrappersRemediationIsPublished) {
  std::shared_ptr<TarvexWrapper> wrapper = Wrapper(BootState{100, "boot-a"});
  DiObjects::Register(wrapper);
  auto service = Make();

  Detect("first");
  const Json::Value done = Finished(1);
  EXPECT_TRUE(done["success"].asBool()) << done.toStyledString();
  EXPECT_EQ(done["filePath"].asString(), "C:\\Data\\bad.bin");
  EXPECT_EQ(done["malwareName"].asString(), "Eicar");
  ASSERT_EQ(m_copied.size(), 1u);
  EXPECT_EQ(m_copied[0].bytes, "bad bytes");
  EXPECT_EQ(m_copied[0].groupId, done["quarantineGroupId"].asString());
  EXPECT_FALSE(Exists("bad.bin"));

  // A refused quarantine copy fails the remediation and keeps the file.
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "bad.bin", "bad bytes");
  m_copyStatus = 5;
  Detect("second");
  EXPECT_FALSE(Finished(2)["success"].asBool());
  EXPECT_TRUE(Exists("bad.bin"));
}

}  // namespace
