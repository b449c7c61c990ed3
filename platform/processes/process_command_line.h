#pragma once
// The command line of the running process, as Windows hands it out.

#include "platform/core/win_types.h"

// The program as its Windows path, then each argument quoted by the Windows
// rules, joined by spaces; made once, the same pointer for the life of the process.
LPWSTR GetCommandLineW();
