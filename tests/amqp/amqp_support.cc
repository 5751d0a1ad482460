#include "amqp_support.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/fake_server.h"
#include "support/support.h"
#include "util/files.h"
#include "util/process.h"

namespace amqptest {

namespace {

void check(const amqp_rpc_reply_t& r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error(std::string("test broker: ") + what + " failed (reply type " +
                             std::to_string(r.reply_type) + ")");
  }
}

amqp_bytes_t bytesOf(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Owns a connection of the test's own; a throw on the way never leaks it.
class Connection {
 public:
  explicit Connection(int port) : conn_(amqp_new_connection()) {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    timeval tv{10, 0};
    if (sock == nullptr ||
        amqp_socket_open_noblock(sock, "127.0.0.1", port, &tv) != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn_);
      throw std::runtime_error("test broker: cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    amqp_set_rpc_timeout(conn_, &tv);
    try {
      check(amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest",
                       "guest"),
            "login");
      amqp_channel_open(conn_, 1);
      check(amqp_get_rpc_reply(conn_), "channel.open");
    } catch (...) {
      amqp_destroy_connection(conn_);
      throw;
    }
  }
  ~Connection() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  amqp_connection_state_t get() const { return conn_; }
  // Closes the channel and the connection, each waiting for the broker's answer.
  void Close() {
    check(amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS), "channel.close");
    check(amqp_connection_close(conn_, AMQP_REPLY_SUCCESS), "connection.close");
  }
  amqp_connection_state_t release() {
    amqp_connection_state_t c = conn_;
    conn_ = nullptr;
    return c;
  }

 private:
  amqp_connection_state_t conn_;
};

void closeConnection(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

void declare(amqp_connection_state_t conn, const std::string& queue) {
  amqp_queue_declare(conn, 1, bytesOf(queue), 0, /*durable=*/0, 0, /*auto_delete=*/1,
                     amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "queue.declare");
}

std::string brokerScript() { return testsupport::SourceDir() + "/scripts/broker.sh"; }

}  // namespace

int BrokerPort() {
  const char* p = std::getenv("ORIQ_TEST_AMQP_PORT");
  if (p == nullptr || *p == '\0') return 0;
  return std::atoi(p);
}

void DeclareQueue(int port, const std::string& queue) {
  Connection conn(port);
  declare(conn.get(), queue);
  amqp_queue_purge(conn.get(), 1, bytesOf(queue));
  check(amqp_get_rpc_reply(conn.get()), "queue.purge");
  conn.Close();
}

void Publish(int port, const std::string& queue, const std::string& body) {
  PublishMany(port, queue, 1, [&](int) { return body; });
}

void PublishMany(int port, const std::string& queue, int count,
                 const std::function<std::string(int)>& body) {
  Connection conn(port);
  for (int i = 0; i < count; ++i) {
    std::string b = body(i);
    int rc = amqp_basic_publish(conn.get(), 1, amqp_empty_bytes, bytesOf(queue), 0, 0, nullptr,
                                bytesOf(b));
    if (rc != AMQP_STATUS_OK) throw std::runtime_error("test broker: publish failed");
  }
  conn.Close();
}

namespace {

// The passive declare's answer for the queue; false when there is no such queue.
bool queueState(int port, const std::string& queue, amqp_queue_declare_ok_t* out) {
  Connection conn(port);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn.get(), 1, bytesOf(queue), /*passive=*/1, 0, 0, 0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn.get());
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    (void)amqp_connection_close(conn.get(), AMQP_REPLY_SUCCESS);
    return false;  // 404 NOT_FOUND: the broker closed the channel
  }
  check(r, "queue.declare (passive)");
  *out = *ok;
  conn.Close();
  return true;
}

}  // namespace

int ConsumerCount(int port, const std::string& queue) {
  amqp_queue_declare_ok_t ok{};
  return queueState(port, queue, &ok) ? static_cast<int>(ok.consumer_count) : -1;
}

long ReadyCount(int port, const std::string& queue) {
  amqp_queue_declare_ok_t ok{};
  return queueState(port, queue, &ok) ? static_cast<long>(ok.message_count) : -1;
}

ExclusiveConsumer::ExclusiveConsumer(int port, const std::string& queue) {
  Connection conn(port);
  declare(conn.get(), queue);
  amqp_basic_consume(conn.get(), 1, bytesOf(queue), amqp_empty_bytes, 0, 1, /*exclusive=*/1,
                     amqp_empty_table);
  check(amqp_get_rpc_reply(conn.get()), "basic.consume");
  conn_ = conn.release();
}

ExclusiveConsumer::~ExclusiveConsumer() {
  closeConnection(static_cast<amqp_connection_state_t>(conn_));
}

PrivateBroker::PrivateBroker() : dir_(std::make_unique<testsupport::TempDir>()) {
  util::Status st = util::RunAndWait("bash", {brokerScript(), "start", dir()});
  if (!st.ok()) throw std::runtime_error("private broker did not start: " + st.message());
  std::string env = testsupport::ReadFile(dir() + "/broker.env");
  port_ = std::stoi(env.substr(env.find("AMQP_PORT=") + 10));
}

PrivateBroker::~PrivateBroker() { (void)stop(); }

std::string PrivateBroker::dir() const { return dir_->path() + "/broker"; }

util::Status PrivateBroker::stop() {
  return util::RunAndWait("bash", {brokerScript(), "stop", dir()});
}

util::Status PrivateBroker::resume() {
  return util::RunAndWait("bash", {brokerScript(), "resume", dir()});
}

util::Status PrivateBroker::kill() {
  std::string text = testsupport::ReadFile(dir() + "/rabbit.pid");
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 1) return util::Status::Error("no broker process in " + dir() + "/rabbit.pid");
  if (::kill(pid, SIGKILL) != 0) return util::Status::Error("kill: " + util::ErrnoText(errno));
  // The VM was started detached, so its parent is not this process: watch it go, counting a
  // zombie nobody reaps as gone.
  bool gone = testsupport::WaitFor(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
      },
      std::chrono::seconds(30));
  if (!gone) return util::Status::Error("broker process survived SIGKILL");
  return util::Status::OK();
}

struct FakePlatform::Impl {
  std::vector<Reply> replies;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::function<void(size_t)> onRequest;
  // Last: its connection threads run the handler, which uses what is above.
  testsupport::FakeServer server;
};

FakePlatform::FakePlatform(std::vector<Reply> replies) : impl_(std::make_unique<Impl>()) {
  impl_->replies = std::move(replies);
  impl_->server.Post("/registerdevice",
                     [this](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                       size_t n;
                       std::function<void(size_t)> onRequest;
                       {
                         std::lock_guard<std::mutex> lock(impl_->mu);
                         impl_->bodies.push_back(req.body);
                         n = impl_->bodies.size();
                         onRequest = impl_->onRequest;
                       }
                       if (onRequest) onRequest(n);
                       const Reply& r = impl_->replies[std::min(n, impl_->replies.size()) - 1];
                       res.status = r.status;
                       res.SetContent(r.body, "application/json");
                     });
  EXPECT_TRUE(impl_->server.Start());
}

FakePlatform::~FakePlatform() { impl_->server.Stop(); }

std::string FakePlatform::url() const { return impl_->server.Url("/"); }

void FakePlatform::OnRequest(std::function<void(size_t)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->onRequest = std::move(fn);
}

std::vector<std::string> FakePlatform::bodies() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->bodies;
}

std::string answer(const std::string& ip, const std::string& portJson, const std::string& user,
                   const std::string& pass) {
  return R"({"custom":{"code":"0","rabbitmqusername":")" + user + R"(","rabbitmqpassword":")" +
         pass + R"(","RabbitMQPC":{"rabbitip":")" + ip + R"(","RabbitPort":)" + portJson +
         R"(}},"status":{"code":200,"text":"ok"}})";
}

TcpProxy::TcpProxy(int target_port) : target_(target_port) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: pipe");
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake();
  thread_.join();
  for (auto& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::wake() { (void)!::write(wake_[1], "x", 1); }

void TcpProxy::DropAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
  }
  wake();
}

void TcpProxy::SetFrozen(bool frozen) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    frozen_ = frozen;
  }
  wake();
}

void TcpProxy::SetRefuseChannels(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = refuse;
}

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool TcpProxy::relayClientFrames(Pair& p) {
  std::string& buf = p.fromClient;
  if (!p.headerSeen) {
    if (buf.size() < 8) return true;
    if (!writeAll(p.server, buf.data(), 8)) return false;
    buf.erase(0, 8);
    p.headerSeen = true;
  }
  while (buf.size() >= 7) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
    size_t size = (size_t{byte(3)} << 24) | (size_t{byte(4)} << 16) | (size_t{byte(5)} << 8) |
                  size_t{byte(6)};
    size_t total = 7 + size + 1;
    if (buf.size() < total) break;
    bool refuse;
    {
      std::lock_guard<std::mutex> lock(mu_);
      refuse = refuse_;
    }
    bool channelOpen = byte(0) == 1 && size >= 4 && byte(7) == 0 && byte(8) == 20 && byte(9) == 0 &&
                       byte(10) == 10;
    if (refuse && channelOpen) return false;
    if (!writeAll(p.server, buf.data(), total)) return false;
    buf.erase(0, total);
  }
  return true;
}

void TcpProxy::loop() {
  while (true) {
    bool frozen, drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return;
      frozen = frozen_;
      drop = drop_;
      drop_ = false;
    }
    if (drop) {
      for (auto& p : pairs_) {
        ::close(p.client);
        ::close(p.server);
      }
      pairs_.clear();
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    if (!frozen) {
      for (auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pairs_.push_back(Pair{client, server, "", false});
        } else {
          ::close(server);
          ::close(client);
        }
      }
    }
    if (frozen) continue;
    // pairs_ may have grown by the accept above; only the polled ones are looked at.
    size_t polled = (fds.size() - 2) / 2;
    std::vector<bool> dead(pairs_.size(), false);
    for (size_t i = 0; i < polled; ++i) {
      Pair& p = pairs_[i];
      char buf[16384];
      if (fds[2 + 2 * i].revents != 0) {
        ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) {
          dead[i] = true;
        } else {
          p.fromClient.append(buf, static_cast<size_t>(n));
          if (!relayClientFrames(p)) dead[i] = true;
        }
      }
      if (!dead[i] && fds[3 + 2 * i].revents != 0) {
        ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(p.client, buf, static_cast<size_t>(n))) dead[i] = true;
      }
    }
    for (size_t i = pairs_.size(); i-- > 0;) {
      if (!dead[i]) continue;
      ::close(pairs_[i].client);
      ::close(pairs_[i].server);
      pairs_.erase(pairs_.begin() + static_cast<long>(i));
    }
  }
}

}  // namespace amqptest
