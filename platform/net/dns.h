#pragma once
// DNS queries for A records over UDP. The machine's own resolvers are those of
// "DnsServers" in the machine file "os/network.json" (each "a.b.c.d" or
// "a.b.c.d:port"); without that member, the IPv4 servers of the host's
// /etc/resolv.conf. There is no resolver cache, so DNS_QUERY_BYPASS_CACHE
// changes nothing.

#include <vector>

#include "platform/core/win_errors.h"
#include "platform/core/win_types.h"

using DNS_STATUS = LONG;
using IP4_ADDRESS = DWORD;  // network byte order
using PSTR = char*;
using PCSTR = const char*;

inline constexpr WORD DNS_TYPE_A = 0x0001;

inline constexpr DWORD DNS_QUERY_STANDARD = 0x0;
inline constexpr DWORD DNS_QUERY_BYPASS_CACHE = 0x8;
inline constexpr DWORD DNS_QUERY_NO_HOSTS_FILE = 0x40;
inline constexpr DWORD DNS_QUERY_WIRE_ONLY = 0x100;
// This system's own option: `extra` is a DNS_ADDR_ARRAY whose IPv4 entries
// carry their port (0 for 53), in place of an IP4_ARRAY.
inline constexpr DWORD DNS_QUERY_SERVER_ADDR_ARRAY = 0x80000000;

inline constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
inline constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;
inline constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;
inline constexpr DNS_STATUS DNS_ERROR_NO_DNS_SERVERS = 9852;
inline constexpr DNS_STATUS DNS_ERROR_INVALID_NAME_CHAR = 9560;

struct IP4_ARRAY {
  DWORD AddrCount;
  IP4_ADDRESS AddrArray[1];
};
using PIP4_ARRAY = IP4_ARRAY*;

// One address as a socket address (here an IPv4 sockaddr_in) in MaxSa.
struct DNS_ADDR {
  char MaxSa[32];
  DWORD DnsAddrUserDword[8];
};

struct DNS_ADDR_ARRAY {
  DWORD MaxCount;
  DWORD AddrCount;
  DWORD Tag;
  WORD Family;
  WORD WordReserved;
  DWORD Flags;
  DWORD MatchFlag;
  DWORD Reserved1;
  DWORD Reserved2;
  DNS_ADDR AddrArray[1];
};
using PDNS_ADDR_ARRAY = DNS_ADDR_ARRAY*;

struct DNS_A_DATA {
  IP4_ADDRESS IpAddress;
};

struct DNS_RECORDA {
  DNS_RECORDA* pNext;
  PSTR pName;
  WORD wType;
  WORD wDataLength;
  DWORD Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
  } Data;
};
using PDNS_RECORDA = DNS_RECORDA*;
using PDNS_RECORD = PDNS_RECORDA;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1, DnsFreeParsedMessageFields = 2 };

// Only DNS_TYPE_A. `extra` (may be null: the machine's resolvers) names the
// servers to ask, each in turn; 0 with the answer's A records in *results
// (free them with DnsRecordListFree), DNS_INFO_NO_RECORDS for an answer
// without one, the DNS_ERROR_RCODE_* of a refusal, ERROR_TIMEOUT when no
// server answers.
DNS_STATUS DnsQuery_A(PCSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORDA* results, PVOID* reserved);
void DnsRecordListFree(PDNS_RECORD records, DNS_FREE_TYPE freeType);

namespace Platform {
// A DNS server as "a.b.c.d" or "a.b.c.d:port" (port 1 to 65535; 53 without one)
// into an IPv4 socket address held in `server`'s first entry; false for other text.
bool ParseDnsServer(const char* text, DNS_ADDR& server);
// A server's answer into the list of its A records (free with DnsRecordListFree); the
// answer's error code as 9000 + code, DNS_ERROR_BAD_PACKET or DNS_INFO_NO_RECORDS otherwise.
DNS_STATUS ParseDnsAnswer(const std::vector<unsigned char>& answer, PDNS_RECORDA* results);
}  // namespace Platform
