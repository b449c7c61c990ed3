/*
 * Tests DnsQuery_A against a local responder: queries sent to an explicitly listed server, queries
 * sent to the servers in the machine file, refusal of bad arguments before any packet is sent, and
 * a timeout. Each check also counts the queries the responder received, to show which calls
 * reached a server.
 */
#include "platform/net/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/testing/dns_responder.h"
#include "platform/testing/temp_root.h"

namespace {

DNS_ADDR_ARRAY ServerOn(unsigned short port) {
  DNS_ADDR_ARRAY list{};
  list.MaxCount = list.AddrCount = 1;
  list.Family = AF_INET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(list.AddrArray[0].MaxSa, &address, sizeof address);
  return list;
}

// The status and the addresses of the answer's records.
std::pair<DNS_STATUS, std::vector<std::string>> Query(const char* name, PVOID extra, DWORD options) {
  PDNS_RECORDA records = nullptr;
  // The cache bypass is added to every query; the responder counts below expect each call to reach
  // it.
  const DNS_STATUS status = DnsQuery_A(name, DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE | options, extra, &records, nullptr);
  std::vector<std::string> addresses;
  for (auto* record = records; record; record = record->pNext) {
    EXPECT_EQ(record->wType, DNS_TYPE_A);
    char text[INET_ADDRSTRLEN];
    addresses.push_back(inet_ntop(AF_INET, &record->Data.A.IpAddress, text, sizeof text));
  }
  DnsRecordListFree(records, DnsFreeRecordList);
  return {status, addresses};
}

TEST(Dns, AsksTheListedServerOrTheMachinesResolversAndMapsTheAnswer) {
  Platform::Testing::TempSystemRoot root;
  Platform::Testing::DnsResponder responder(std::map<std::string, std::string>{{"update.example.test", "10.1.2.3"}});
  DNS_ADDR_ARRAY listed = ServerOn(responder.Port());
  EXPECT_EQ(Query("update.example.test", &listed, DNS_QUERY_SERVER_ADDR_ARRAY),
            (std::pair<DNS_STATUS, std::vector<std::string>>{0, {"10.1.2.3"}}));
  // Different letter case and a trailing dot must still resolve.
  EXPECT_EQ(Query("Update.Example.Test.", &listed, DNS_QUERY_SERVER_ADDR_ARRAY).first, 0);
  EXPECT_EQ(Query("nowhere.example.test", &listed, DNS_QUERY_SERVER_ADDR_ARRAY).first, DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(responder.Queries(), 3);

  const auto network = Platform::MachineFolder("os") / "network.json";
  // The entry that is not an address is skipped, so the query reaches the responder listed after
  // it.
  std::ofstream(network) << R"({"DnsServers": ["not an address", ")" << responder.Address() << R"("]})";
  EXPECT_EQ(Query("update.example.test", nullptr, 0).first, 0);
  EXPECT_EQ(responder.Queries(), 4);
  std::ofstream(network, std::ios::trunc) << R"({"DnsServers": []})";
  // An empty server list fails before any query is sent.
  EXPECT_EQ(Query("update.example.test", nullptr, 0).first, DNS_ERROR_NO_DNS_SERVERS);

  // Refused arguments never reach a server.
  PDNS_RECORDA records = nullptr;
  // A record type other than DNS_TYPE_A is refused.
  EXPECT_EQ(DnsQuery_A("update.example.test", 28, 0, &listed, &records, nullptr), static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DnsQuery_A("", DNS_TYPE_A, 0, &listed, &records, nullptr), static_cast<DNS_STATUS>(ERROR_INVALID_NAME));
  EXPECT_EQ(DnsQuery_A(std::string(300, 'a').c_str(), DNS_TYPE_A, 0, &listed, &records, nullptr),
            static_cast<DNS_STATUS>(ERROR_INVALID_NAME));
  EXPECT_EQ(records, nullptr);
  // The count is still 4, so none of the refused calls was sent.
  EXPECT_EQ(responder.Queries(), 4);
}

TEST(Dns, AServerThatNeverAnswersTimesOut) {
  // The socket is bound to an ephemeral loopback port and never read, so the query can only time
  // out.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  DNS_ADDR_ARRAY listed = ServerOn(ntohs(address.sin_port));
  EXPECT_EQ(Query("update.example.test", &listed, DNS_QUERY_SERVER_ADDR_ARRAY).first, static_cast<DNS_STATUS>(ERROR_TIMEOUT));
  ::close(silent);
}

}  // namespace
