// Windows' own table of listening TCP sockets, read with the IP helper: no connection is made, so
// a server that accepts one connection keeps it for its real client, and a listener on any local
// address (or one whose accept queue is full) is seen.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/port_probe.hpp"

namespace {

// The listening sockets of one address family, or nothing when the table cannot be read. The
// table grows between the call that sizes it and the call that fills it, hence the loop.
template <typename Table>
std::vector<char> listener_table(ULONG family) {
  std::vector<char> storage(sizeof(Table) + 16 * sizeof(Table::table[0]));
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(storage.size());
    DWORD result = ::GetExtendedTcpTable(storage.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR) return storage;
    if (result != ERROR_INSUFFICIENT_BUFFER) return {};
    storage.resize(static_cast<std::size_t>(size) + 16 * sizeof(Table::table[0]));
  }
  return {};
}

template <typename Table>
bool listens_on(ULONG family, std::uint16_t port) {
  std::vector<char> storage = listener_table<Table>(family);
  if (storage.empty()) return false;
  const auto& table = *reinterpret_cast<const Table*>(storage.data());
  for (DWORD row = 0; row < table.dwNumEntries; ++row) {
    const auto& entry = table.table[row];
    // The port is in network byte order in the low 16 bits; the upper ones mean nothing.
    auto local_port = static_cast<std::uint16_t>(entry.dwLocalPort & 0xFFFF);
    if (entry.dwState == MIB_TCP_STATE_LISTEN && ::ntohs(local_port) == port) return true;
  }
  return false;
}

}  // namespace

// The table answers at once: there is nothing to wait for within `limit`.
bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds /*limit*/) {
  return listens_on<MIB_TCPTABLE_OWNER_PID>(AF_INET, port) ||
         listens_on<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
}
