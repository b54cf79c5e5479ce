#pragma once
// Which local user holds the other end of an accepted loopback TCP connection. TCP carries no
// credentials, but both ends live in this kernel: the client's socket is looked up by the
// connection's addresses and ports, through sock_diag (as `ss` does) or, where that is not
// available, /proc/net/tcp and tcp6.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace veldrin::headless {

enum class OwnerSource { SockDiag, ProcNet };

struct OwnerLookup {
  bool available = false;    // the source could be asked at all
  std::optional<uid_t> uid;  // the owner of a live socket at the far end; unknown otherwise
};

// The far end's owner, by sock_diag and else by /proc. Unknown when neither finds a live socket
// (also one in TIME_WAIT, which no longer names its owner).
std::optional<uid_t> PeerOwner(int fd);
// One source only (for tests of each).
OwnerLookup PeerOwnerBy(OwnerSource source, int fd);

// The owner listed in a /proc/net/tcp or tcp6 table for the socket whose own address is `self`
// and whose peer is `remote`; unknown when no live socket matches.
std::optional<uid_t> OwnerInProcTable(std::string_view table, const sockaddr_storage& self,
                                      const sockaddr_storage& remote);

}  // namespace veldrin::headless
