// print_data_file_key: derives the telemetry data-file key on the machine of
// TARVEX_SYSTEM_ROOT and prints it as hex digits (the result code on failure).
#include <cstdio>

#include "telemetry_sdk/core/crypto.h"

int main() {
  const DWORD result = Velqa::Telemetry::DeriveDataFileKey();
  if (result != 0) {
    std::printf("error %u\n", result);
    return 1;
  }
  for (auto byte : Velqa::Telemetry::DataFileKey()) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}
