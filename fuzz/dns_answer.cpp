// A DNS server's answer, which anyone who can reach the port may forge: read into
// A records or refused, never read outside the datagram.

#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/net/dns.h"

TARVEX_FUZZ_TARGET(dns_answer) {
  PDNS_RECORDA records = nullptr;
  const DNS_STATUS status = Platform::ParseDnsAnswer(std::vector<unsigned char>(data, data + size), &records);
  if (status != 0) {
    FUZZ_CHECK(records == nullptr, "a refused answer handed out records");
    return 0;
  }
  for (PDNS_RECORDA record = records; record; record = record->pNext)
    FUZZ_CHECK(record->wType == DNS_TYPE_A && record->pName != nullptr, "a record that is not an A record");
  DnsRecordListFree(records, DnsFreeRecordList);
  return 0;
}
