#pragma once
// What every stand-in shares: logging through the host's log interface, the
// guard that keeps exceptions inside the library, and the exports through which
// the core loads a plugin library.

#include <exception>
#include <optional>
#include <string>

#include "engine/abi/engine_abi.h"
#include "modules/support/call.h"

namespace Standin {

// Writes when the host wants the level; never throws.
void Log(qirm::LogInterfaceV1* log, qirm::LogLevel level, qirm::LogComponent component,
         const std::string& message) noexcept;

// Reads a whole file through the host's file operations, closing what it
// opened, or through the platform when none are set. Nothing when the file
// cannot be read (or is too large to hold).
std::optional<std::string> ReadObject(qirm::FopsFactoryV1* fops, const std::string& path);

// Runs the body of an export or interface call; an exception becomes `onError`.
template <typename Result, typename Body>
Result Guard(Result onError, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onError;
  }
}

template <typename Status>
Status StatusOf(std::uint32_t value) {
  return static_cast<Status>(value);
}

// A forced answer of the control file, else the stand-in's own.
template <typename Status>
Status Answer(const Call& call, Status normal) {
  return StatusOf<Status>(call.Status(static_cast<std::uint32_t>(normal)));
}

// A setter of one text: a null text is an invalid argument.
template <typename Status>
Status StoreText(const char* module, const char* callName, const char* text, std::string& target) {
  return Guard(Status::invalidParam, [&] {
    Call call(module, callName, {ArgText(text)});
    if (!text) return Answer(call, Status::invalidParam);
    target = text;
    return Answer(call, Status::ok);
  });
}

// An engine object that releases itself through slot 0; the journal names the
// release `releaseCall`.
template <typename Base>
class Released : public Base {
 public:
  Released(const char* module, const char* releaseCall) : m_module(module), m_releaseCall(releaseCall) {}
  void Release() override {
    Guard(0, [&] {
      Call call(m_module, m_releaseCall);
      delete this;
      return 0;
    });
  }
  // Appended after the interface's slots, so they keep their positions.
  virtual ~Released() = default;

 protected:
  const char* Module() const { return m_module; }

 private:
  const char* m_module;
  const char* m_releaseCall;
};

// A scan's or check's report: slot 1 answers its state.
template <typename Base, typename State = std::uint32_t>
class StateReport final : public Released<Base> {
 public:
  StateReport(const char* module, State state) : Released<Base>(module, "ReportV1.0"), m_state(state) {}
  State GetState() override { return m_state; }

 private:
  State m_state;
};

// The report state a control file forces, else the real one.
template <typename State>
State ForcedState(const Call& call, State normal) {
  const Forced* forced = call.Get();
  return forced && forced->state ? static_cast<State>(*forced->state) : normal;
}

// What a plugin library tells the core about itself.
struct PluginDescription {
  const char* internalName;
  qirm::PluginType type;
  std::uint32_t version[4];
};
using DescribePluginFunction = const PluginDescription* (*)();
// A new engine plugin object, or null when the library makes none (the local
// scanner's instances come through the scanner-update library).
using CreatePluginFunction = qirm::PluginV1* (*)(qirm::LogInterfaceV1* log);
inline constexpr char kDescribePluginExport[] = "QIRMPluginDescribe";
inline constexpr char kCreatePluginExport[] = "QIRMPluginCreate";

}  // namespace Standin

namespace Standin {
// The local scanner's instances, made for the scanner-update library.
using CreateLocalInstanceFunction = qirm::plugins::localscanner::InstanceV1* (*)(qirm::LogInterfaceV1* log);
inline constexpr char kCreateLocalInstanceExport[] = "ZARerirezCreateInstance";
}  // namespace Standin
