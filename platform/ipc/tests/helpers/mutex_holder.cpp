// mutex_holder NAME: takes the named mutex, prints "held", then waits until killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ipc/mutex.h"
#include "platform/core/text.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Platform::FromUtf8(argv[1]).c_str());
  if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
