#include "runer/program.h"

#include <memory>
#include <thread>

#include "amqp/session.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "server/maintenance.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "status/agent_state.h"
#include "util/log.h"
#include "util/strings.h"

namespace runer {

// The broker session belongs to the program's broker worker for the life of the process.
Program::Program()
    : Program({[session = std::make_shared<amqp::Session>()] { session->StartMQ(); },
               server::StartUpServer, server::StartYQServer, server::StartWeb}) {}

Program::Program(std::vector<std::function<void()>> workers) : workers_(std::move(workers)) {}

util::Status Program::Start(std::string_view display) {
  LOG_INFO("{} Start", display);
  status::RecordStarted();
  // Until a platform is configured nothing is trusted, so say once why no update comes.
  if (config::TrustedHostSet::Of(*config::AppConfig()).empty()) {
    LOG_WARNING(
        "未配置受信任的平台主机（registerurl、uploadurl、transferurl、trustedhosts），"
        "不信任任何平台：只接受本机页面的请求，不做客户端更新和日志上传");
  }
  // Without a key the package's host is the only check: say so every start.
  if (util::StringIsNullOrEmpty(config::AppConfig()->UpdateKey)) {
    LOG_WARNING("未配置updatekey，客户端更新包不做签名校验：只凭下载地址的主机判断更新包");
  }
  // Listening beyond this computer lets other machines drive the agent; say so every start.
  if (std::string host = util::TrimSpace(config::AppConfig()->ListenHost); !host.empty()) {
    LOG_WARNING("监听地址为 {}，本机以外的计算机也可访问本服务", util::EscapeControl(host));
  }
  // The thread keeps its own copy: the service layer's Program may go before run() is done.
  std::thread([self = *this]() mutable { self.run(); }).detach();
  return util::Status::OK();
}

void Program::Stop(std::string_view display) {
  LOG_INFO("Stop {}", display);
  util::ExitProcess(0);
}

void Program::run() {
  for (const auto& worker : workers_) std::thread(worker).detach();
}

}  // namespace runer
