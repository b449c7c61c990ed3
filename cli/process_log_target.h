#pragma once
// Where the process's log lines go: a service run ("start") writes the service
// log named after its service, every other run the command log.

#include <string>

namespace Velqa::Tarvex {

// "start": the service log "<serviceName>.log"; any other command (or none):
// the command log, then Information "Tarvex started with command: {}". The
// target stays for the life of the process. A failure is swallowed: the
// process then logs nowhere.
void InstallProcessLogTarget(const std::wstring& command, const std::wstring& serviceName);
// The process's log callbacks to none; only while no other thread logs.
void ResetProcessLogCallbacks();

}  // namespace Velqa::Tarvex
