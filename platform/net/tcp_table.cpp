/*
 * Builds the IP Helper's IPv4 TCP table from the host's /proc/net/tcp and closes a connection on
 * request. Each text row is parsed into a MIB_TCPROW with Windows state numbers and network-order
 * ports, keeping its socket inode aside. GetExtendedTcpTable filters the rows by class, optionally
 * sorts them and copies them out using the two-call size protocol. SetTcpEntry matches the
 * caller's endpoints against the rows and shuts down the socket if this process holds a descriptor
 * for that inode.
 */
#include "platform/net/tcp_table.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The inode lets SetTcpEntry find the descriptor that owns a connection.
struct HostRow {
  MIB_TCPROW row;
  unsigned long inode;
};

// Linux's TCP states (1 ESTABLISHED .. 11 CLOSING) as the IP Helper numbers them.
DWORD WindowsState(unsigned linuxState) {
  static constexpr DWORD kStates[] = {0,
                                      MIB_TCP_STATE_ESTAB,
                                      MIB_TCP_STATE_SYN_SENT,
                                      MIB_TCP_STATE_SYN_RCVD,
                                      MIB_TCP_STATE_FIN_WAIT1,
                                      MIB_TCP_STATE_FIN_WAIT2,
                                      MIB_TCP_STATE_TIME_WAIT,
                                      MIB_TCP_STATE_CLOSED,
                                      MIB_TCP_STATE_CLOSE_WAIT,
                                      MIB_TCP_STATE_LAST_ACK,
                                      MIB_TCP_STATE_LISTEN,
                                      MIB_TCP_STATE_CLOSING};
  // Index 0 holds no state, and any value past the table's end maps to MIB_TCP_STATE_CLOSED.
  return linuxState < std::size(kStates) ? kStates[linuxState] : MIB_TCP_STATE_CLOSED;
}

// "0100007F:1F90": the address as the kernel holds it, the port in host order.
bool ParseEndpoint(const std::string& text, DWORD& address, DWORD& port) {
  const auto colon = text.find(':');
  // Only the IPv4 form fits: eight hex digits, a colon, four hex digits, 13 characters in all.
  if (colon != 8 || text.size() != 13) return false;
  try {
    address = static_cast<DWORD>(std::stoul(text.substr(0, 8), nullptr, 16));
    // The address hex is stored unchanged, while the port text is a host-order number, e.g. 1F90 =
    // 8080, and is converted with htons.
    port = htons(static_cast<std::uint16_t>(std::stoul(text.substr(9), nullptr, 16)));
  } catch (...) {
    return false;
  }
  return true;
}

std::vector<HostRow> ReadHostTable() {
  std::vector<HostRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the header line.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth column; a row without it is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    HostRow row{};
    if (!ParseEndpoint(local, row.row.dwLocalAddr, row.row.dwLocalPort) ||
        !ParseEndpoint(remote, row.row.dwRemoteAddr, row.row.dwRemotePort))
      continue;
    try {
      // The state column is hex, e.g. 0A = 10, which the table maps to MIB_TCP_STATE_LISTEN.
      row.row.dwState = WindowsState(static_cast<unsigned>(std::stoul(state, nullptr, 16)));
    } catch (...) {
      continue;
    }
    row.inode = inode;
    rows.push_back(row);
  }
  return rows;
}

// Ports are compared in their low 16 bits only, and state is ignored, so a caller's row with
// DELETE_TCB matches the host's entry.
bool SameConnection(const MIB_TCPROW& a, const MIB_TCPROW& b) {
  return a.dwLocalAddr == b.dwLocalAddr && (a.dwLocalPort & 0xFFFF) == (b.dwLocalPort & 0xFFFF) &&
         a.dwRemoteAddr == b.dwRemoteAddr && (a.dwRemotePort & 0xFFFF) == (b.dwRemotePort & 0xFFFF);
}

}  // namespace

DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL order, ULONG af, TCP_TABLE_CLASS tableClass, ULONG) {
  // The last argument is ignored; enum values past TCP_TABLE_BASIC_ALL are refused.
  if (!size || af != AF_INET || tableClass > TCP_TABLE_BASIC_ALL) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_TCPROW> rows;
  for (const HostRow& host : ReadHostTable()) {
    const bool listener = host.row.dwState == MIB_TCP_STATE_LISTEN;
    if ((tableClass == TCP_TABLE_BASIC_LISTENER && !listener) ||
        (tableClass == TCP_TABLE_BASIC_CONNECTIONS && listener))
      continue;
    rows.push_back(host.row);
  }
  // Without order, rows keep /proc order; with it, they are sorted by address and port taken in
  // host order, so they sort numerically.
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const MIB_TCPROW& a, const MIB_TCPROW& b) {
      return std::make_tuple(ntohl(a.dwLocalAddr), ntohs(static_cast<std::uint16_t>(a.dwLocalPort)),
                             ntohl(a.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(a.dwRemotePort))) <
             std::make_tuple(ntohl(b.dwLocalAddr), ntohs(static_cast<std::uint16_t>(b.dwLocalPort)),
                             ntohl(b.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(b.dwRemotePort)));
    });
  }
  // The count field plus the rows; for example, three rows of five DWORDs need 4 + 3 × 20 = 64
  // bytes.
  const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + rows.size() * sizeof(MIB_TCPROW));
  // A null table or a short size reports the needed size and leaves the buffer untouched.
  if (!table || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* out = static_cast<MIB_TCPTABLE*>(table);
  out->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) std::memcpy(out->table, rows.data(), rows.size() * sizeof(MIB_TCPROW));
  return NO_ERROR;
}

DWORD SetTcpEntry(PMIB_TCPROW row) {
  if (!row || row->dwState != MIB_TCP_STATE_DELETE_TCB) return ERROR_INVALID_PARAMETER;
  bool found = false;
  for (const HostRow& host : ReadHostTable()) {
    // Listening sockets are never shut down here.
    if (!SameConnection(host.row, *row) || host.row.dwState == MIB_TCP_STATE_LISTEN) continue;
    found = true;
    const std::string wanted = "socket:[" + std::to_string(host.inode) + "]";
    std::error_code ec;
    // Each entry of /proc/self/fd links to "socket:[inode]" for sockets; an unreadable link yields
    // an empty path and fails the comparison.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError).string() != wanted) continue;
      int fd = -1;
      try {
        fd = std::stoi(entry.path().filename().string());
      } catch (...) {
        continue;
      }
      // If no descriptor of this process holds the connection, or shutdown fails, the loop ends
      // with found set and ERROR_ACCESS_DENIED.
      if (::shutdown(fd, SHUT_RDWR) == 0) return NO_ERROR;
    }
  }
  return found ? ERROR_ACCESS_DENIED : ERROR_NOT_FOUND;
}
