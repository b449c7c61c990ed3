/*
 * Runs one named stop step between a start log line and an end log line, both timed on the steady
 * clock. RunShutdownStep logs a failure with its elapsed milliseconds and rethrows it, so the rest
 * of a sequence is skipped. TryRunShutdownStep runs the same wrapper but turns any failure into
 * false, so a caller can record the failure and still run later steps.
 */
#include "service/shutdown_step.h"

#include <chrono>
#include <exception>

#include "common/logging.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

}  // namespace

void RunShutdownStep(const std::string& name, const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  // Evaluated at each use, so the failure line and the done line each show the time up to their
  // own moment.
  const auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  Logging::Log(g_log, Logging::LogSeverity::Information, "Shutdown step start: {}", name);
  try {
    body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Shutdown step failed: {} ({} ms). {}", name, elapsedMs(), e.what());
    throw;
  } catch (...) {
    Logging::LogError(g_log, "Shutdown step failed: {} ({} ms). Unknown exception.", name, elapsedMs());
    throw;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Shutdown step done: {} ({} ms)", name, elapsedMs());
}

bool TryRunShutdownStep(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    RunShutdownStep(name, body);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Velqa::Tarvex
