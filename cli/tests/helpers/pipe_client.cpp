// A client of the running service under another account: pipe_client UID PIPE
// [SERVICE METHOD PAYLOAD]... switches to UID, connects, sends each request and
// prints "ok <result>" or "error <code> <text>" for each, one per line.

#include <grp.h>
#include <json/json.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <system_error>

#include "messaging/client_connection.h"
#include "platform/core/text.h"

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) return 2;
  const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  // As a login of that account: none of root's groups stays.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  auto client = Messaging::ConnectToServer(Platform::FromUtf8(argv[2]), "pipe_client");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  for (int i = 3; i < argc; i += 3) {
    Json::Value payload;
    Json::Reader().parse(argv[i + 2], payload);
    try {
      const Json::Value result = client->SendRequest(argv[i], argv[i + 1], payload);
      std::cout << "ok " << Json::writeString(writer, result) << std::endl;
    } catch (const std::system_error& e) {
      std::cout << "error " << e.code().value() << ' ' << e.what() << std::endl;
    }
  }
  client->Stop();
  return 0;
}
