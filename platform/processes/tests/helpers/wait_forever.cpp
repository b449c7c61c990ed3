// wait_forever [ARGS...]: does nothing until killed.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
