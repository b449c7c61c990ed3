#pragma once
// Every part of the service's stop is a named, timed step.

#include <functional>
#include <string>

namespace Velqa::Tarvex {

// Logs the step's start and its end with the milliseconds it took; a failing
// step is logged with its text and its exception passed on.
void RunShutdownStep(const std::string& name, const std::function<void()>& body);
// The same; any exception becomes false.
bool TryRunShutdownStep(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace Velqa::Tarvex
