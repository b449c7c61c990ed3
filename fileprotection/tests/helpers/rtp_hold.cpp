// rtp_hold: a program that stays until it is ended, so a test can ask about a
// running process.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
