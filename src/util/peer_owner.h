// Who is at the other end of a loopback TCP connection: the kernel's socket diagnostics (netlink
// sock_diag) name the uid and inode of the client's socket by the exact address pair, and the
// /proc/PID/fd links name a process holding that inode, whose desktop session variables are read.
// Stateless; safe from any thread. Each call does system calls and a bounded /proc scan, so it
// belongs on a thread that may wait.
//
//   util::StatusOr<util::PeerOwner> o =
//       util::FindPeerOwner(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort());
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

// The desktop session variables a program started for a user takes from the requesting process,
// and nothing else of its environment.
inline constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                    "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

struct PeerOwner {
  uid_t uid = 0;
  pid_t pid = 0;  // a process holding the client's socket; 0 when none was found (or for root)
  // This very process holds the client's socket: one of its own outbound calls came back to it.
  bool thisProcess = false;
  // Those of kSessionVariables the process has, in that order.
  std::vector<std::pair<std::string, std::string>> session;
};

// Whether ip (as the transport reports it) is a loopback address: 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& ip);

// The owner of the client socket of the established connection peerIp:peerPort -> localIp:
// localPort. Fails with kNotFound for a peer that is not loopback or a connection that is gone.
// The session variables are read only for an owner other than root.
StatusOr<PeerOwner> FindPeerOwner(const std::string& peerIp, int peerPort,
                                  const std::string& localIp, int localPort);

// Only whether this process holds the client socket of that connection (PeerOwner::thisProcess),
// without looking for another owner's process: a socket lookup and, when the socket is of this
// process's user, a look through this process's own descriptors. Fails as FindPeerOwner does.
StatusOr<bool> HeldByThisProcess(const std::string& peerIp, int peerPort,
                                 const std::string& localIp, int localPort);

// The owner of a connection as FindPeerOwner finds it, and which of its two ends one other process
// holds: what a process acting for another (the monitor for its worker) must know before it acts
// on the connection's behalf.
struct ConnectionHolders {
  PeerOwner owner;
  bool clientHeldByHolder = false;  // holder holds the client's socket (too)
  bool serverHeldByHolder = false;  // holder holds the server's end of the connection
};

// The owner of the connection peerIp:peerPort -> localIp:localPort and whether process holder
// holds either end, whoever holder's user is. Holder's descriptors that cannot be read count as
// holding the client's socket and not the server's end, so a doubt never lets a request through.
// Fails as FindPeerOwner does, and with kNotFound when the server's end is gone.
StatusOr<ConnectionHolders> FindConnectionHolders(pid_t holder, const std::string& peerIp,
                                                  int peerPort, const std::string& localIp,
                                                  int localPort);

// The uid of that client socket alone: one netlink exchange and no /proc scan, cheap enough to
// be asked once for every loopback connection a listener accepts. Fails as FindPeerOwner does.
StatusOr<uid_t> FindPeerUid(const std::string& peerIp, int peerPort, const std::string& localIp,
                            int localPort);

namespace internal {
// The variables of kSessionVariables found in an environment block ("NAME=value\0..."): the
// first occurrence of each, bounded values only.
std::vector<std::pair<std::string, std::string>> SessionVariablesOf(const std::string& environ);
}  // namespace internal

}  // namespace util
