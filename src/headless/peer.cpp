/*
 * Finds the user behind an accepted loopback TCP connection by looking up the client's own socket
 * in the kernel. endsOf reads both addresses of the accepted socket, and the lookups then swap
 * them, because the client's local address is our peer address. PeerOwner asks sock_diag first and
 * turns to the /proc tables when that names no user, while PeerOwnerBy asks a single source. A
 * result without a uid means unknown, not a particular user.
 */
#include "headless/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/text.h"

namespace veldrin::headless {
namespace {

// A socket in TIME_WAIT (or a half-open request) is no longer tied to a user: the kernel reports
// it as root's, which must not pass for root.
constexpr int kTimeWait = 6;
constexpr int kNewSynRecv = 12;

bool liveState(int state) { return state != kTimeWait && state != kNewSynRecv; }

struct Ends {
  sockaddr_storage self{}, remote{};  // of the accepted socket
};

// Both ends must be of one family, IPv4 or IPv6: the helpers below choose between sockaddr_in and
// sockaddr_in6 by ss_family alone.
bool endsOf(int fd, Ends& e) {
  socklen_t a = sizeof e.self, b = sizeof e.remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.self), &a) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.remote), &b) != 0) return false;
  return e.self.ss_family == e.remote.ss_family && (e.self.ss_family == AF_INET || e.self.ss_family == AF_INET6);
}

// The port stays in network byte order, as inet_diag expects it; procText converts it for
// printing.
uint16_t portOf(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(s).sin6_port;
}

// An IPv4 address fills only out[0]. The other words keep what the caller put there, which is zero
// in the value-initialised request.
void copyAddress(const sockaddr_storage& s, __be32 out[4]) {
  if (s.ss_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, 4);
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, 16);
  }
}

// Asks for exactly one socket, not a dump, so a single reply message is enough. Each failure on
// the way returns an empty result, which lets PeerOwner go on to /proc.
OwnerLookup bySockDiag(const Ends& e) {
  OwnerLookup out;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return out;
  timeval tv{1, 0};  // the kernel answers at once; this only bounds a broken one
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(e.self.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every state is asked for; liveState sorts the answer further down.
  msg.req.idiag_states = ~0u;
  // The far end's socket: its own address is our peer, its peer is us.
  msg.req.id.idiag_sport = portOf(e.remote);
  msg.req.id.idiag_dport = portOf(e.self);
  copyAddress(e.remote, msg.req.id.idiag_src);
  copyAddress(e.self, msg.req.id.idiag_dst);
  // A cookie would tie the request to one known socket. Without it, the addresses and ports alone
  // select the socket.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    ::close(nl);
    return out;
  }
  // The buffer is read in place as an nlmsghdr, hence the alignment.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  // Only an interrupting signal repeats the read. A timeout also gives a negative n, but with
  // another errno, and ends the loop.
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  ::close(nl);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return out;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return out;
  if (h->nlmsg_type == NLMSG_ERROR) {
    // ENOENT: no such socket, or no TCP support in sock_diag; either way ask /proc.
    return out;
  }
  // The length check comes before the payload is read as an inet_diag_msg, so a shorter message is
  // never read past its end.
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return out;
  out.available = true;
  const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (liveState(m->idiag_state)) out.uid = m->idiag_uid;
  return out;
}

// "0100007F:8593" as the kernel prints an address and port: each 32-bit word of the address as
// the machine holds it, the port as a number.
std::string procText(const sockaddr_storage& s, bool mapped) {
  char buf[64];
  uint32_t w[4];
  if (s.ss_family == AF_INET && !mapped) {
    std::memcpy(w, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, 4);
    std::snprintf(buf, sizeof buf, "%08X:%04X", w[0], ntohs(portOf(s)));
    return buf;
  }
  if (s.ss_family == AF_INET) {
    // An IPv6 socket talking IPv4 lists ::ffff:a.b.c.d in tcp6.
    unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(bytes + 12, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, 4);
    std::memcpy(w, bytes, 16);
  } else {
    std::memcpy(w, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, 16);
  }
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(portOf(s)));
  return buf;
}

// Appends to `out`, so a caller that reuses the string clears it first.
bool readFile(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16 << 10];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Zero means the end of the file was reached. After a read error the result is false, though
  // `out` may already hold part of the text.
  return n == 0;
}

OwnerLookup byProcNet(const Ends& e) {
  OwnerLookup out;
  std::string table;
  const char* first = e.self.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (readFile(first, table)) {
    out.available = true;
    out.uid = OwnerInProcTable(table, e.remote, e.self);
    // An IPv4 connection may have been opened through an IPv6 socket, which is listed in tcp6
    // only, so a miss in the first table is not final for IPv4.
    if (out.uid || e.self.ss_family != AF_INET) return out;
  }
  table.clear();
  if (e.self.ss_family == AF_INET && readFile("/proc/net/tcp6", table)) {
    out.available = true;
    out.uid = OwnerInProcTable(table, e.remote, e.self);
  }
  return out;
}

// Cuts the next word off the front of `line`, taking a run of spaces as one separator: "  0:
// 0100007F:8543" yields "0:" and leaves " 0100007F:8543". A used-up line yields empty words.
std::string_view field(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  size_t end = line.find(' ', start);
  std::string_view f = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return f;
}

}  // namespace

std::optional<uid_t> OwnerInProcTable(std::string_view table, const sockaddr_storage& self,
                                      const sockaddr_storage& remote) {
  // Index 0 is the plain spelling and 1 the IPv4-mapped one. They are compared in pairs, so both
  // ends of a row must use the same form; for IPv6 the two are equal.
  std::string wantLocal[2] = {procText(self, false), procText(self, true)};
  std::string wantRemote[2] = {procText(remote, false), procText(remote, true)};
  size_t pos = table.find('\n');  // the first line names the columns
  while (pos != std::string_view::npos && pos < table.size()) {
    size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1,
                                         end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    pos = end;
    // The declarators are evaluated from left to right, which is what ties each name to its
    // column.
    std::string_view slot = field(line), local = field(line), rem = field(line), st = field(line);
    if (slot.empty() || local.empty()) continue;
    bool match = false;
    for (int i = 0; i < 2; ++i) match = match || (local == wantLocal[i] && rem == wantRemote[i]);
    if (!match) continue;
    field(line);  // tx_queue:rx_queue
    field(line);  // tr:tm->when
    field(line);  // retrnsmt
    std::string_view uid = field(line);
    // Ten digits are enough for the largest 32-bit uid, 4294967295.
    if (st.size() != 2 || uid.empty() || uid.size() > 10) return std::nullopt;
    int hi = text::hexValue(st[0]), lo = text::hexValue(st[1]);
    // The state is two hex digits: "01" gives 1 and counts as live, while "06" gives 6, TIME_WAIT,
    // and leaves the owner unknown. The first row that matches both ends decides.
    if (hi < 0 || lo < 0 || !liveState(hi * 16 + lo)) return std::nullopt;
    unsigned long v = 0;
    for (char c : uid) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return static_cast<uid_t>(v);
  }
  return std::nullopt;
}

OwnerLookup PeerOwnerBy(OwnerSource source, int fd) {
  Ends e;
  if (!endsOf(fd, e)) return {};
  return source == OwnerSource::SockDiag ? bySockDiag(e) : byProcNet(e);
}

std::optional<uid_t> PeerOwner(int fd) {
  Ends e;
  if (!endsOf(fd, e)) return std::nullopt;
  if (auto diag = bySockDiag(e); diag.uid) return diag.uid;
  // sock_diag found nothing or is missing: /proc lists the same sockets.
  return byProcNet(e).uid;
}

}  // namespace veldrin::headless
