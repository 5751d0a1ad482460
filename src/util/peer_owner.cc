#include "util/peer_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <set>

#include "util/mutex.h"
#include "util/proc_scan.h"
#include "util/testing.h"

namespace util {

namespace {

// What one lookup may cost: the /proc scan stops after this many processes and fd links, an
// environment is read up to kMaxEnvironBytes, and the kernel's answer is awaited kReplyMillis.
constexpr size_t kMaxProcesses = 32768;
constexpr size_t kMaxFdLinks = 262144;
constexpr size_t kMaxEnvironBytes = 64 << 10;
constexpr size_t kMaxSessionValue = 4096;
constexpr int kReplyMillis = 1000;

struct Endpoint {
  int family = 0;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};

// ip as the transport shows it; an IPv4-mapped IPv6 address counts as IPv4, as the client's own
// socket is then an IPv4 one.
bool parseEndpoint(const std::string& ip, int port, Endpoint* out) {
  if (port <= 0 || port > 65535) return false;
  out->port = static_cast<uint16_t>(port);
  if (inet_pton(AF_INET, ip.c_str(), out->addr) == 1) {
    out->family = AF_INET;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    out->family = AF_INET;
    std::memcpy(out->addr, &a6.s6_addr[12], 4);
  } else {
    out->family = AF_INET6;
    std::memcpy(out->addr, &a6, 16);
  }
  return true;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status notFound(const std::string& why) { return Status::Error(Code::kNotFound, why); }

// The uid and inode of the established socket whose own end is src and whose other end is dst.
Status querySocket(const Endpoint& src, const Endpoint& dst, uid_t* uid, ino_t* inode) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return Status::Error(Code::kIo, "sock_diag: " + ErrnoText(errno));
  timeval tv{kReplyMillis / 1000, (kReplyMillis % 1000) * 1000};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact address pair, not a dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_ESTABLISHED | 1u << TCP_FIN_WAIT1 | 1u << TCP_FIN_WAIT2;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  size_t len = src.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, src.addr, len);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Status::Error(Code::kIo, "sock_diag: " + ErrnoText(errno));
  }

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::Error(Code::kIo, "sock_diag: " + ErrnoText(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return notFound("no such connection");
      return Status::Error(Code::kIo, "sock_diag: " + ErrnoText(-err->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // An exact lookup may still answer a listener or a closing socket on those ports; only the
    // live client end counts (a socket in TIME_WAIT reports uid 0). A client that has sent its
    // request and shut its sending side is still there while a process holds its socket; once
    // none does, its inode is 0.
    bool halfClosed =
        (m->idiag_state == TCP_FIN_WAIT1 || m->idiag_state == TCP_FIN_WAIT2) && m->idiag_inode != 0;
    if ((m->idiag_state != TCP_ESTABLISHED && !halfClosed) ||
        m->id.idiag_sport != htons(src.port) || m->id.idiag_dport != htons(dst.port) ||
        std::memcmp(m->id.idiag_src, src.addr, len) != 0 ||
        std::memcmp(m->id.idiag_dst, dst.addr, len) != 0) {
      return notFound("no such connection");
    }
    *uid = m->idiag_uid;
    *inode = m->idiag_inode;
    return Status::OK();
  }
  return notFound("no such connection");
}

// The real uid in /proc/PID/status, or -1.
long realUid(int pidDir) {
  std::string status = ReadBoundedAt(pidDir, "status", 8192);
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// Whether a process of this directory holds the socket inode, within the shared link budget.
bool holdsSocket(int pidDir, const std::string& link, size_t* budget) {
  Fd fdDir(::openat(pidDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.fd < 0) return false;
  DIR* d = ::fdopendir(fdDir.fd);
  if (d == nullptr) return false;
  fdDir.fd = -1;  // closedir closes it
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (!AllDigits(e->d_name)) continue;
    if (*budget == 0) return false;
    --*budget;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) == link.size() &&
        link.compare(0, link.size(), target, link.size()) == 0) {
      return true;
    }
  }
  return false;
}

// A process of uid holding the inode, with its session variables.
void findProcess(uid_t uid, ino_t inode, PeerOwner* owner) {
  const std::string link = fmt::format("socket:[{}]", inode);
  size_t budget = kMaxFdLinks;
  ForEachProcess(kMaxProcesses, [&](pid_t pid, int pidDir) {
    if (budget == 0) return true;
    if (!holdsSocket(pidDir, link, &budget)) return false;
    // A socket handed to a process of another user tells nothing about the owner's session.
    if (realUid(pidDir) != static_cast<long>(uid)) return false;
    owner->pid = pid;
    owner->session =
        internal::SessionVariablesOf(ReadBoundedAt(pidDir, "environ", kMaxEnvironBytes));
    return true;
  });
}

// Sockets of this process that stand for other programs' (tests' clients, see util/testing.h).
Mutex g_stand_ins_mu;
std::set<ino_t>* g_stand_ins GUARDED_BY(g_stand_ins_mu) = nullptr;

bool standIn(ino_t inode) {
  MutexLock lock(&g_stand_ins_mu);
  return g_stand_ins != nullptr && g_stand_ins->count(inode) > 0;
}

// Whether process pid holds the socket inode, whoever its user: a look through its descriptors
// only. A socket a test stands in for another program's is no socket of this process's. nullopt
// when the descriptors cannot be read.
std::optional<bool> heldBy(pid_t pid, ino_t inode) {
  if (pid == ::getpid() && standIn(inode)) return false;
  if (inode == 0) return false;  // a socket no process holds any more
  Fd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  size_t budget = kMaxFdLinks;
  return holdsSocket(dir.fd, fmt::format("socket:[{}]", inode), &budget);
}

// Whether this process holds the socket of uid and inode. A socket carries the user of the
// process that made it, so only one of this process's user can be its; that keeps the look
// through the descriptors off every other user's request.
bool heldHere(uid_t uid, ino_t inode) {
  if (uid != ::geteuid()) return false;
  // Unable to look means unable to tell it apart from the agent's own.
  return heldBy(::getpid(), inode).value_or(true);
}

// The uid and inode of the socket whose own end is peerIp:peerPort and whose other end is
// localIp:localPort, of a loopback connection of this computer: the client's socket as the server
// names the pair, the server's end with the pair reversed.
Status lookupClient(const std::string& peerIp, int peerPort, const std::string& localIp,
                    int localPort, uid_t* uid, ino_t* inode) {
  if (!IsLoopbackAddress(peerIp)) return notFound("not a loopback peer");
  Endpoint peer, local;
  if (!parseEndpoint(peerIp, peerPort, &peer) || !parseEndpoint(localIp, localPort, &local) ||
      peer.family != local.family) {
    return notFound("not a TCP connection of this computer");
  }
  return querySocket(peer, local, uid, inode);
}

// The owner of the client socket of uid and inode.
PeerOwner ownerOf(uid_t uid, ino_t inode) {
  PeerOwner owner;
  owner.uid = uid;
  owner.thisProcess = heldHere(uid, inode);
  if (uid != 0 && !owner.thisProcess) findProcess(uid, inode, &owner);
  return owner;
}

}  // namespace

void TreatAsAnotherProgramsSocketForTesting(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  MutexLock lock(&g_stand_ins_mu);
  if (g_stand_ins == nullptr) g_stand_ins = new std::set<ino_t>;
  g_stand_ins->insert(st.st_ino);
}

namespace internal {

std::vector<std::pair<std::string, std::string>> SessionVariablesOf(const std::string& environ) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kSessionVariables) {
    std::string prefix = std::string(name) + "=";
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) break;  // a cut-off last entry is not taken
      if (environ.compare(at, prefix.size(), prefix) == 0) {
        size_t len = end - at - prefix.size();
        if (len <= kMaxSessionValue)
          out.emplace_back(name, environ.substr(at + prefix.size(), len));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace internal

bool IsLoopbackAddress(const std::string& ip) {
  Endpoint e;
  if (!parseEndpoint(ip, 1, &e)) return false;
  if (e.family == AF_INET) return e.addr[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr, kLoopback6, 16) == 0;
}

StatusOr<uid_t> FindPeerUid(const std::string& peerIp, int peerPort, const std::string& localIp,
                            int localPort) {
  uid_t uid = 0;
  ino_t inode = 0;
  Status st = lookupClient(peerIp, peerPort, localIp, localPort, &uid, &inode);
  if (!st.ok()) return st;
  return uid;
}

StatusOr<PeerOwner> FindPeerOwner(const std::string& peerIp, int peerPort,
                                  const std::string& localIp, int localPort) {
  uid_t uid = 0;
  ino_t inode = 0;
  Status st = lookupClient(peerIp, peerPort, localIp, localPort, &uid, &inode);
  if (!st.ok()) return st;
  return ownerOf(uid, inode);
}

StatusOr<ConnectionHolders> FindConnectionHolders(pid_t holder, const std::string& peerIp,
                                                  int peerPort, const std::string& localIp,
                                                  int localPort) {
  uid_t uid = 0, serverUid = 0;
  ino_t client = 0, server = 0;
  Status st = lookupClient(peerIp, peerPort, localIp, localPort, &uid, &client);
  if (st.ok()) st = lookupClient(localIp, localPort, peerIp, peerPort, &serverUid, &server);
  if (!st.ok()) return st;
  ConnectionHolders h;
  h.owner = ownerOf(uid, client);
  h.clientHeldByHolder = heldBy(holder, client).value_or(true);
  h.serverHeldByHolder = heldBy(holder, server).value_or(false);
  return h;
}

StatusOr<bool> HeldByThisProcess(const std::string& peerIp, int peerPort,
                                 const std::string& localIp, int localPort) {
  uid_t uid = 0;
  ino_t inode = 0;
  Status st = lookupClient(peerIp, peerPort, localIp, localPort, &uid, &inode);
  if (!st.ok()) return st;
  return heldHere(uid, inode);
}

}  // namespace util
