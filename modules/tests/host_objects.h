/*
 * Implements the host side handed to the engine libraries. It provides a log that keeps every
 * message under a lock, a file factory that opens machine files by Windows path through the
 * platform's path mapping and counts opens and closes, and report and query callbacks for the
 * local and cloud scanners that record what they received. TestFops hands out TestFile objects,
 * which read through pread on their own descriptor and close it when deleted through Close.
 * LocalQuery can be given that factory to note how many files were open each time it is asked.
 */
#pragma once
// The host side the tests hand to the engine libraries: a log, file operations
// over the machine's files, and the callbacks, each recording what it received.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/abi/engine_abi.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace StandinTests {

class TestLog final : public qirm::LogInterfaceV1 {
 public:
  bool IsEnabled(qirm::LogLevel, qirm::LogComponent) noexcept override { return true; }
  void Log(qirm::LogLevel, qirm::LogComponent component, std::uint64_t, const char* message) noexcept override {
    std::lock_guard lock(m_mutex);
    // For example, component 3 with "ready" is stored as "3 ready"; a null message keeps just the
    // number and a space.
    m_lines.push_back(std::to_string(static_cast<std::uint32_t>(component)) + " " + (message ? message : ""));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    // Copies under the lock, so a test can read while library threads still log.
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class TestFile final : public qirm::FopsFileV1 {
 public:
  explicit TestFile(int fd) : m_fd(fd) {}
  ~TestFile() override { ::close(m_fd); }
  std::uint64_t Read(std::uint64_t buffer, std::uint64_t size, std::uint64_t offset) noexcept override {
    // The buffer is an address carried as an integer. pread leaves the descriptor's offset alone,
    // so reads at different offsets do not disturb each other. Errors come back as all ones, short
    // reads as the smaller count.
    const ssize_t read = ::pread(m_fd, reinterpret_cast<void*>(buffer), size, static_cast<off_t>(offset));
    return read < 0 ? ~0ull : static_cast<std::uint64_t>(read);
  }
  std::uint64_t Size(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override {
    struct stat info{};
    // The arguments are ignored, and a failed fstat reports 0, the same as an empty file.
    return ::fstat(m_fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
// Operations 2 to 10 are stubs that answer 0.
#define TEST_FOPS_UNUSED(n) \
  std::uint64_t Operation##n(std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  TEST_FOPS_UNUSED(2)
  TEST_FOPS_UNUSED(3)
  TEST_FOPS_UNUSED(4)
  TEST_FOPS_UNUSED(5)
  TEST_FOPS_UNUSED(6)
  TEST_FOPS_UNUSED(7)
  TEST_FOPS_UNUSED(8)
  TEST_FOPS_UNUSED(9)
  TEST_FOPS_UNUSED(10)
#undef TEST_FOPS_UNUSED

 private:
  int m_fd;
};

// Opens the machine's files by their Windows path; counts opens and closes.
class TestFops final : public qirm::FopsFactoryV1 {
 public:
  qirm::FopsFileV1* Open(std::uint64_t path, std::uint64_t) noexcept override {
    // The path argument is the address of UTF-8 text in Windows form. A null pointer, a path the
    // platform cannot map to the host, or a failed open gives null, and only successful opens are
    // counted.
    const char* text = reinterpret_cast<const char*>(path);
    std::filesystem::path host;
    if (!text || !Platform::ToHostPath(Platform::FromUtf8(text), host)) return nullptr;
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ++opened;
    return new TestFile(fd);
  }
  void Close(qirm::FopsFileV1* file) noexcept override {
    // Only TestFile objects are deleted and counted; any other file is left alone.
    if (auto* ours = dynamic_cast<TestFile*>(file)) {
      ++closed;
      delete ours;
    }
  }
  // Atomic, so counts can be read from a thread other than the one opening and closing.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

class LocalReport final : public qirm::plugins::localscanner::CallbackReportStateV1 {
 public:
  std::uint32_t GetKind() override { return qirm::plugins::localscanner::kCallbackKindReport; }
  std::uint32_t ReportState(qirm::plugins::localscanner::ValueEventV1*) override { return 0; }
  std::uint32_t ReportFlags(qirm::plugins::localscanner::ValueEventV1*) override { return 0; }
  std::uint32_t ReportStatus(qirm::plugins::localscanner::ValueEventV1*) override { return 0; }
  std::uint32_t ReportDetail(qirm::plugins::localscanner::DetailEventV1*) override { return 0; }
  std::uint32_t ReportValues(qirm::plugins::localscanner::ValuesEventV1* event) override {
    auto* values = event->GetValues();
    // Names come only from string values with id 1, but a context is recorded for every event, so
    // contexts can outnumber names.
    for (std::uint64_t i = 0; i < values->GetCount(); ++i) {
      const qirm::OptionRecord* value = values->GetElement(i);
      if (value && value->id == 1 && value->type == qirm::OptionValueType::string) names.push_back(value->value.text);
    }
    contexts.push_back(event->GetInput()->GetContext());
    return 0;
  }
  std::vector<std::string> names;
  std::vector<std::uint64_t> contexts;
};

class LocalQuery final : public qirm::plugins::localscanner::CallbackQueryEventV1 {
 public:
  // Without a factory, the open count at each question is not recorded.
  explicit LocalQuery(const TestFops* fops = nullptr) : m_fops(fops) {}
  std::uint32_t GetKind() override { return qirm::plugins::localscanner::kCallbackKindQuery; }
  std::uint64_t Query(std::uint64_t, std::uint64_t, std::uint64_t) override { return 0; }
  bool QueryObject(qirm::plugins::localscanner::EventV1*) override {
    ++asked;
    // Answers with skip, which a test sets beforehand.
    if (m_fops) opensWhenAsked.push_back(m_fops->opened);
    return skip;
  }
  bool QueryDetail(qirm::plugins::localscanner::DetailEventV1*) override { return false; }
  bool skip = false;
  int asked = 0;
  std::vector<int> opensWhenAsked;

 private:
  const TestFops* m_fops;
};

class CloudReport final : public qirm::plugins::cloudscanner::CallbackReportStateV1 {
 public:
  std::uint32_t GetKind() override { return qirm::plugins::cloudscanner::kCallbackKindReport; }
  std::uint32_t ReportState(qirm::plugins::cloudscanner::StateEventV1* event) override {
    const qirm::OptionRecord* value = event->GetValue();
    // A name is kept only for state 0 with a string value, while the input's hash is recorded for
    // every event.
    if (event->GetState() == 0 && value && value->type == qirm::OptionValueType::string) names.push_back(value->value.text);
    hashes.push_back(event->GetInput()->GetHash());
    return 0;
  }
  std::uint32_t ReportValue(qirm::plugins::cloudscanner::ValueEventV1*) override { return 0; }
  std::uint32_t ReportValues(qirm::plugins::cloudscanner::ValueEventV1*) override { return 0; }
  std::vector<std::string> names;
  std::vector<std::string> hashes;
};

}  // namespace StandinTests
