#pragma once
// The supervisor of one started service: runs the service's image path as a
// command line, hands the process its start arguments, records every status it
// reports and applies the failure actions when it dies without reporting stopped.
// StartServiceW launches it detached as "scm_supervisor.exe NAME RESULT-FD [ARGUMENT...]";
// it writes the start's Win32 result (4 bytes) to RESULT-FD once service main
// has reported a status or returned.

namespace Platform {

int RunServiceSupervisor(int argc, char** argv);

}  // namespace Platform
