// Every bound the HTTP listeners put on what a client can make the agent hold, in one place, each
// with its default and why. A default-constructed Limits is what the agent runs with; tests pass
// smaller ones instead of flooding a listener for real.
//
//   http::Limits limits;                       // production values
//   limits.bodyDeadline = std::chrono::seconds(1);
//   router.SetLimits(limits);                    // before Run
//
// Each limit of a listener counts that listener only: three listeners may hold three times as
// much.
#pragma once

#include <chrono>
#include <cstddef>

namespace http {

struct Limits {
  using Duration = std::chrono::milliseconds;

  // -------------------------------------------------------------------------------------------
  // The request, its framing and its size

  // A request line and header fields longer than this are refused with 431. Browsers send a few
  // KiB; 64 KiB leaves room for long cookies and still bounds what a head can cost.
  size_t headBytes = 64 << 10;

  // More header fields than this are refused with 431: each field is an allocation.
  size_t headerFields = 100;

  // The body a route takes at most (Content-Length, or chunk data plus chunk extensions), by the
  // size it names when registered (BodySize, router.h); a larger declared length is answered 413
  // before a byte of the body is read, a chunked body that grows past it 413 as it arrives.
  // bodyBytes is the relay's (a page's message, forwarded whole) and that of every route that
  // names no smaller one.
  size_t bodyBytes = 8 << 20;
  // Launches, the video player, the MAC address and the version: a few hundred bytes of JSON. A
  // request for no route takes this too: nothing reads its body.
  size_t commandBodyBytes = 64 << 10;
  // The settings save: 18 form fields, a few KiB even with long URLs.
  size_t settingsBodyBytes = 256 << 10;

  // A multipart body of more text fields than this is refused with 400, so a body of many empty
  // parts cannot cost one allocation per byte or two.
  size_t formFields = 1000;

  // -------------------------------------------------------------------------------------------
  // Time

  // The head must be complete this long after its first byte, or the connection is closed.
  Duration headDeadline = std::chrono::seconds(10);

  // Once the head is complete the body must be in within bodyDeadline, extended by
  // bodyRateExtension for every bodyRateBytes received (20 s and 1 s per 500 bytes, as Apache's
  // mod_reqtimeout body=20,MinRate=500); past it 408. Without a bound on the whole, one byte every
  // few seconds would hold a connection for ever.
  Duration bodyDeadline = std::chrono::seconds(20);
  size_t bodyRateBytes = 500;
  Duration bodyRateExtension = std::chrono::seconds(1);

  // An idle keep-alive connection is closed after this; the Keep-Alive reply header announces it
  // (whole seconds).
  Duration idle = std::chrono::seconds(5);

  // A body read or a reply write that moves no byte this long ends the connection.
  Duration ioStall = std::chrono::seconds(5);

  // After a reply that ends the connection, what the client still sends is read and dropped for
  // this long (and at most lingerBytes of it), so the close does not turn into a reset that
  // destroys the reply in flight.
  Duration linger = std::chrono::milliseconds(500);
  size_t lingerBytes = 4 << 20;

  // Requests on one keep-alive connection; announced in the Keep-Alive reply header.
  size_t requestsPerConnection = 1000;

  // -------------------------------------------------------------------------------------------
  // Connections and memory

  // Threads that read and write the connections: the machines this runs on have two cores.
  size_t eventThreads = 2;

  // Open connections; beyond it a new one is accepted and closed at once. The unit allows 65536
  // descriptors; three listeners at this cap leave thousands for config saves, the broker and
  // file reads.
  size_t connections = 16384;

  // Open connections from one peer; beyond it a new one from that peer is closed at once, so one
  // host or one user cannot take the whole connection cap. A peer is a local user for a loopback
  // connection (the owner of its client socket, whichever 127.x address it comes from) and the
  // address for any other: a browser opens six per origin, a page a few more.
  size_t connectionsPerPeer = 64;

  // Request bodies held at once across all connections, charged by the bytes received (a declared
  // length costs nothing until its bytes arrive). A request whose body would go past it is
  // answered 503 and its connection closed; the others go on. Without it, a hundred connections
  // each holding an almost complete body of bodyBytes would take most of a gigabyte.
  size_t bodyMemory = 64 << 20;
  // What one peer (as connectionsPerPeer counts them) may hold of bodyMemory, a quarter: slow
  // bodies of one user cannot take the memory the others' launches need. Beyond it 503 too.
  size_t bodyMemoryPerPeer = 16 << 20;

  // -------------------------------------------------------------------------------------------
  // Workers (handlers that may wait), by class, so one class cannot starve another

  // Launches and the other routes that may wait briefly (a child process, an fsync).
  size_t workers = 64;

  // The settings pages that ask PAM, one check at a time (pam_unix is not thread-safe); the 2 s
  // answer to a wrong password is held by its connection, and a check waiting its turn
  // (util/login_turns.h) by a thread beside these, not by a worker.
  size_t loginWorkers = 8;

  // The settings save, kept apart from the pages so a flood of requests for them cannot hold it
  // up.
  size_t saveWorkers = 4;

  // Routes that wait on the platform or the video bridge (the relay, the bridge's routes): a
  // silent platform holds a worker for the whole call. Beyond platformWorkers busy ones, at most
  // platformQueue requests wait; further ones get their route's failure answer at once.
  size_t platformWorkers = 16;
  size_t platformQueue = 256;

  // A worker thread that sat idle this long ends, so a quiet agent holds no thread stacks.
  Duration idleWorker = std::chrono::seconds(3);
};

}  // namespace http
