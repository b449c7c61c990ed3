// Runs a program under another account: run_as UID PROGRAM [ARGUMENT]...
// switches to UID (as user and group), then replaces itself with PROGRAM.

#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  ::execv(argv[2], argv + 2);
  return 4;
}
