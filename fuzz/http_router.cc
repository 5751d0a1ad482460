// Raw bytes as an HTTP connection into the router layer: the transport (its request parser with
// every limit, bodies, pipelining, handlers handed to workers and back), the router's multipart
// rules, the default stack, the listener middleware and the real handlers of the three local
// listeners. Each input is sent through one end of a socketpair and served on this thread by
// Router::ServeConnection, so no port is opened. The Host header picks the listener: ":30222" the
// client-launch API, ":10086" the video bridge, anything else the web console (settings pages,
// launch routes, relay).
//
// Everything the handlers touch is moved into the scratch directory (fuzzsupport::IsolateAgent):
// config.json, updateurl.txt, the templates, the meeting-client paths (nothing is installed, so
// nothing starts). The relay may only reach the closed loopback port 9: a guard in front of the
// web console's routes replaces any other TransferUrl that a posted settings form saved.
// Every reply must start with a status line and no request may end in 500 (a handler threw).
// ORIQ_FUZZ_SHOW_REPLIES=1 prints the replies of each input on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "http/router.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "support.h"
#include "util/location.h"

namespace {

constexpr const char* kRelayTarget = "http://127.0.0.1:9";

std::unique_ptr<http::Router> g_launch;
std::unique_ptr<http::Router> g_web;
std::unique_ptr<http::Router> g_video;

bool safeRelayTarget(const std::string& url) {
  std::string base = kRelayTarget;
  if (url.compare(0, base.size(), base) != 0) return false;
  std::string rest = url.substr(base.size());
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  for (char ch : rest) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '/' || ch == '_' || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// Runs before every web console route: the relay only ever reaches the closed loopback port.
void relayGuard(http::Context&) {
  std::string url = config::AppConfig()->TransferUrl;
  if (url.empty() || safeRelayTarget(url)) return;
  bool rest = url.find("/rest/") != std::string::npos;
  std::string safe = std::string(kRelayTarget) + (rest ? "/rest/" : "");
  config::UpdateAppConfig([&](config::Config& c) { c.TransferUrl = safe; });
}

// Every input starts from the same state: no config.json, no updateurl.txt, default settings.
void resetState() {
  std::string root = util::GetExeUpPath();
  ::unlink((root + "/config.json").c_str());
  ::unlink((root + "/updateurl.txt").c_str());
  config::Config cfg = config::NewConfig();
  cfg.TransferUrl = kRelayTarget;
  cfg.TransTimeout = 1;
  config::SetAppConfigForTesting(cfg);
}

http::Router& pick(std::string_view request) {
  std::string_view head = request.substr(0, request.find("\r\n\r\n"));
  if (head.find(":30222") != std::string_view::npos) return *g_launch;
  if (head.find(":10086") != std::string_view::npos) return *g_video;
  return *g_web;
}

// The client side: sends the whole request, then half-closes, and reads the replies until the
// server closes; both directions at once so that neither side can wait on a full buffer.
void talk(int fd, std::string_view request, std::string* replies) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  char buf[16 << 10];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, 30000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fuzzsupport::Fail("the server neither read nor answered for 30 s");
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) {
        ::shutdown(fd, SHUT_WR);  // the server may have closed its reading side already
        sending = false;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        replies->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
}

// Walks the replies one by one: a status line, headers, then Content-Length bytes of body (to the
// end when there is no length; none after a HEAD). Fails on a reply that is not one, or on 500.
void checkReplies(const std::string& replies) {
  size_t at = 0;
  while (at < replies.size()) {
    if (replies.compare(at, 9, "HTTP/1.1 ") != 0 || replies.size() < at + 12) {
      fuzzsupport::Fail("reply without a status line", replies.substr(at, 200));
    }
    int status = std::atoi(replies.substr(at + 9, 3).c_str());
    if (status == 500) fuzzsupport::Fail("a request ended in 500", replies.substr(at, 300));
    size_t end = replies.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      fuzzsupport::Fail("reply head not ended", replies.substr(at, 300));
    }
    std::string head = replies.substr(at, end - at);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = head.find("\r\ncontent-length: ");
    if (cl == std::string::npos) return;
    size_t length = std::strtoull(head.c_str() + cl + 18, nullptr, 10);
    // A reply to HEAD announces a length but carries no body.
    size_t next = end + 4 + length;
    if (next < replies.size() && replies.compare(next, 9, "HTTP/1.1 ") != 0 &&
        replies.compare(end + 4, 9, "HTTP/1.1 ") == 0) {
      next = end + 4;
    }
    at = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  std::string root = util::GetExeUpPath();
  std::filesystem::create_directories(root + "/web/html");
  std::filesystem::copy(
      std::string(ORIQ_SOURCE_DIR) + "/web/html", root + "/web/html",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  config::LoadConfig();  // sets the path the settings form saves to

  g_launch = server::NewHttpServerRouter();
  g_web = server::NewListenerRouter();
  util::Status st = server::SetUpWeb(*g_web);
  if (!st.ok()) fuzzsupport::Fail("SetUpWeb", st.message());
  g_web->Use(relayGuard);
  g_video = server::NewListenerRouter();
  server::RegisterVideoRoutes(*g_video);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view request = fuzzsupport::AsText(data, size);
  resetState();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fuzzsupport::Fail("socketpair");
  }
  std::string replies;
  std::thread client(talk, fds[0], request, &replies);
  pick(request).ServeConnection(fds[1]);
  client.join();

  static const bool show = std::getenv("ORIQ_FUZZ_SHOW_REPLIES") != nullptr;
  if (show) std::fprintf(stderr, "---- replies\n%s\n----\n", replies.c_str());
  checkReplies(replies);
  return 0;
}
