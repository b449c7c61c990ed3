/*
 * Sends one A-record query over UDP to a list of IPv4 servers and turns the first reply into a
 * linked list of DNS_RECORDA. The servers come from the caller's extra argument, else from the
 * machine JSON file, else from the resolver configuration read by res_ninit. Servers are asked in
 * turn, each up to kAttempts sends, and the first non-empty reply decides the result.
 * ParseDnsAnswer reads that reply with the resolver library's ns_* parser.
 */
#include "platform/net/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace {

// A silent server costs two sends of at least 2000 ms each, about 4 s, before the next server is
// tried.
constexpr int kAttempts = 2;
constexpr int kWaitMilliseconds = 2000;

// "a.b.c.d" or "a.b.c.d:port" (port 1 to 65535).
bool ParseServer(const std::string& text, sockaddr_in& address) {
  address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  const size_t colon = text.find(':');
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) return false;
  if (colon == std::string::npos) return true;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return false;
  address.sin_port = htons(static_cast<uint16_t>(value));
  return true;
}

// When the file is read and has DnsServers, that list is final even if empty or every entry is
// invalid; the resolver configuration is used only when the member or file is absent.
std::vector<sockaddr_in> MachineServers() {
  std::vector<sockaddr_in> servers;
  Json::Value root;
  if (Platform::ReadMachineJson(Platform::MachineFolder("os") / "network.json", root) ==
          Platform::MachineFileRead::Read &&
      root.isMember("DnsServers")) {
    if (root["DnsServers"].isArray())
      for (const auto& entry : root["DnsServers"]) {
        sockaddr_in address{};
        if (entry.isString() && ParseServer(entry.asString(), address)) servers.push_back(address);
      }
    return servers;
  }
  struct __res_state state {};
  if (res_ninit(&state) != 0) return servers;
  for (int i = 0; i < state.nscount && i < MAXNS; ++i)
    if (state.nsaddr_list[i].sin_family == AF_INET) servers.push_back(state.nsaddr_list[i]);
  res_nclose(&state);
  return servers;
}

// extra must not be null; the option bit decides which array type it is. DNS_ADDR entries keep
// their port (0 becomes 53) and non-IPv4 ones are skipped; IP4_ARRAY addresses are already in
// network order.
std::vector<sockaddr_in> ListedServers(DWORD options, PVOID extra) {
  std::vector<sockaddr_in> servers;
  if (options & DNS_QUERY_SERVER_ADDR_ARRAY) {
    const auto* list = static_cast<const DNS_ADDR_ARRAY*>(extra);
    for (DWORD i = 0; i < list->AddrCount; ++i) {
      sockaddr_in address{};
      std::memcpy(&address, list->AddrArray[i].MaxSa, sizeof address);
      if (address.sin_family != AF_INET) continue;
      if (address.sin_port == 0) address.sin_port = htons(53);
      servers.push_back(address);
    }
  } else {
    const auto* list = static_cast<const IP4_ARRAY*>(extra);
    for (DWORD i = 0; i < list->AddrCount; ++i) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      address.sin_addr.s_addr = list->AddrArray[i];
      servers.push_back(address);
    }
  }
  return servers;
}

// One exchange with one server: the answer's bytes, or empty after the waits.
std::vector<unsigned char> Exchange(const sockaddr_in& server, const unsigned char* query, int length) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::vector<unsigned char> answer;
  // A connected socket takes datagrams from that server only.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    for (int attempt = 0; attempt < kAttempts && answer.empty(); ++attempt) {
      if (::send(fd, query, length, 0) != length) break;
      pollfd wait{fd, POLLIN, 0};
      // A poll time-out or error ends this attempt; a foreign datagram only restarts the 2000 ms
      // wait.
      while (::poll(&wait, 1, kWaitMilliseconds) == 1) {
        unsigned char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) break;
        // Only the answer to this query (same id); anything else is dropped.
        if (got >= HFIXEDSZ && std::memcmp(buffer, query, 2) == 0 && (buffer[2] & 0x80)) {
          answer.assign(buffer, buffer + got);
          break;
        }
      }
    }
  }
  ::close(fd);
  return answer;
}


}  // namespace

// A nonzero rcode maps to 9000 + rcode, e.g. 3 → 9003, DNS_ERROR_RCODE_NAME_ERROR. Records are
// appended in answer order through the pointer-to-pointer; a bad record frees the list built so
// far, and *results is written only on success.
DNS_STATUS Platform::ParseDnsAnswer(const std::vector<unsigned char>& answer, PDNS_RECORDA* results) {
  ns_msg message;
  if (ns_initparse(answer.data(), static_cast<int>(answer.size()), &message) != 0) return DNS_ERROR_BAD_PACKET;
  const int rcode = ns_msg_getflag(message, ns_f_rcode);
  if (rcode != 0) return 9000 + rcode;
  DNS_RECORDA* first = nullptr;
  DNS_RECORDA** next = &first;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) {
      DnsRecordListFree(first, DnsFreeRecordList);
      return DNS_ERROR_BAD_PACKET;
    }
    // Skips anything other than a 4-byte IN A record, such as a CNAME in the chain.
    if (ns_rr_type(record) != ns_t_a || ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) != 4) continue;
    const size_t nameLength = std::strlen(ns_rr_name(record));
    auto* entry = static_cast<DNS_RECORDA*>(std::calloc(1, sizeof(DNS_RECORDA) + nameLength + 1));
    if (!entry) {
      DnsRecordListFree(first, DnsFreeRecordList);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The name lives in the same calloc block right after the record, so one free releases both.
    entry->pName = reinterpret_cast<char*>(entry + 1);
    std::memcpy(entry->pName, ns_rr_name(record), nameLength + 1);
    entry->wType = DNS_TYPE_A;
    entry->wDataLength = sizeof(DNS_A_DATA);
    entry->dwTtl = ns_rr_ttl(record);
    // Copied as received, so the address stays in network order.
    std::memcpy(&entry->Data.A.IpAddress, ns_rr_rdata(record), 4);
    *next = entry;
    next = &entry->pNext;
  }
  if (!first) return DNS_INFO_NO_RECORDS;
  *results = first;
  return 0;
}

bool Platform::ParseDnsServer(const char* text, DNS_ADDR& server) {
  sockaddr_in address{};
  if (!text || !ParseServer(text, address)) return false;
  server = {};
  std::memcpy(server.MaxSa, &address, sizeof address);
  return true;
}

DNS_STATUS DnsQuery_A(PCSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORDA* results, PVOID* reserved) {
  if (!name || !results || reserved || type != DNS_TYPE_A) return ERROR_INVALID_PARAMETER;
  *results = nullptr;
  if (!*name || std::strlen(name) > 255) return ERROR_INVALID_NAME;
  unsigned char query[NS_PACKETSZ];
  struct __res_state state {};
  res_ninit(&state);
  const int length = res_nmkquery(&state, ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
  res_nclose(&state);
  if (length <= 0) return ERROR_INVALID_NAME;
  const std::vector<sockaddr_in> servers = extra ? ListedServers(options, extra) : MachineServers();
  if (servers.empty()) return DNS_ERROR_NO_DNS_SERVERS;
  for (const auto& server : servers) {
    const std::vector<unsigned char> answer = Exchange(server, query, length);
    // The first server that replies decides, even with an error rcode; the next is tried only
    // after silence.
    if (!answer.empty()) return Platform::ParseDnsAnswer(answer, results);
  }
  return ERROR_TIMEOUT;
}

// Each record is a single block holding its name, so one free per node suffices whatever freeType
// says.
void DnsRecordListFree(PDNS_RECORD records, DNS_FREE_TYPE /*freeType*/) {
  while (records) {
    DNS_RECORDA* next = records->pNext;
    std::free(records);
    records = next;
  }
}
