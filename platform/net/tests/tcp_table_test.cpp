/*
 * Checks the emulated TCP table against a real loopback connection of this process. LoopbackPair
 * opens the connection, and Table reads one IPv4 table class through the two-call size protocol.
 * The test then looks for the pair among connections and listeners, expects IPv6 to be refused,
 * and ends the connection through SetTcpEntry.
 */
#include "platform/net/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

namespace {

// A connected loopback pair of this process.
struct LoopbackPair {
  // Port zero lets the kernel pick a free port, which getsockname writes back into address for
  // connect. The backlog holds the connection until accept takes it.
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    server = ::accept(listener, nullptr, nullptr);
    length = sizeof(local);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof(remote);
    ::getpeername(client, reinterpret_cast<sockaddr*>(&remote), &length);
  }
  ~LoopbackPair() {
    ::close(client);
    ::close(server);
    ::close(listener);
  }
  // Addresses and ports stay in network byte order, as the sockaddr holds them, and are placed in
  // the row's field order.
  MIB_TCPROW Row(DWORD state) const {
    return {state, local.sin_addr.s_addr, local.sin_port, remote.sin_addr.s_addr, remote.sin_port};
  }
  int listener = -1, client = -1, server = -1;
  sockaddr_in local{}, remote{};
};

std::vector<MIB_TCPROW> Table(TCP_TABLE_CLASS tableClass) {
  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, TRUE, AF_INET, tableClass, 0), ERROR_INSUFFICIENT_BUFFER);
  // The extra 1024 bytes leave room for rows added between the two calls.
  std::vector<std::uint8_t> buffer(size + 1024);
  size = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, TRUE, AF_INET, tableClass, 0), NO_ERROR);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  return {table->table, table->table + table->dwNumEntries};
}

TEST(TcpTable, ConnectionsAppearInNetworkOrderAndOnlyOwnOnesCanBeDeleted) {
  LoopbackPair pair;
  bool seen = false;
  for (const MIB_TCPROW& row : Table(TCP_TABLE_BASIC_CONNECTIONS)) {
    EXPECT_NE(row.dwState, MIB_TCP_STATE_LISTEN);
    const MIB_TCPROW wanted = pair.Row(MIB_TCP_STATE_ESTAB);
    // The remote address is not compared; the state, the local end and the remote port must match.
    seen |= row.dwState == wanted.dwState && row.dwLocalAddr == wanted.dwLocalAddr &&
            row.dwLocalPort == wanted.dwLocalPort && row.dwRemotePort == wanted.dwRemotePort;
  }
  EXPECT_TRUE(seen);
  bool listening = false;
  // The client's remote port is the listener's port, so this finds the listening socket.
  for (const MIB_TCPROW& row : Table(TCP_TABLE_BASIC_LISTENER)) listening |= row.dwLocalPort == pair.remote.sin_port;
  EXPECT_TRUE(listening);

  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET6, TCP_TABLE_BASIC_ALL, 0), ERROR_INVALID_PARAMETER);

  MIB_TCPROW row = pair.Row(MIB_TCP_STATE_ESTAB);
  // Setting a connection to established is refused; only the delete request below succeeds.
  EXPECT_EQ(SetTcpEntry(&row), ERROR_INVALID_PARAMETER);
  row = pair.Row(MIB_TCP_STATE_DELETE_TCB);
  EXPECT_EQ(SetTcpEntry(&row), NO_ERROR);
  char byte;
  EXPECT_EQ(::recv(pair.server, &byte, 1, 0), 0);  // the peer sees the end

  MIB_TCPROW unknown{MIB_TCP_STATE_DELETE_TCB, htonl(INADDR_LOOPBACK), htons(1), htonl(INADDR_LOOPBACK), htons(2)};
  EXPECT_EQ(SetTcpEntry(&unknown), ERROR_NOT_FOUND);
}

}  // namespace
