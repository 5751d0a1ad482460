#include "business/bootstrap.h"

#include <chrono>

#include "business/mask.h"
#include "business/register_response.h"
#include "business/registration.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "status/agent_state.h"
#include "util/log.h"
#include "util/strings.h"

namespace business {

namespace {

// A mean: drawn around it at every wait, so a room switched on together spreads its retries.
constexpr std::chrono::seconds kRegisterRetry{20};

}  // namespace

bool RegisterForBroker(util::StopSignal& stop) {
  while (true) {
    config::LoadConfig();
    std::string text = Register();
    if (text.empty()) {
      if (!stop.WaitAbout(kRegisterRetry)) return false;
      continue;
    }
    RegisterResponse resp;
    util::Status st = util::json::Decode(text, &resp);
    if (!st.ok()) {
      LOG_ERROR("{}", util::LogValue(st.message()));
      // The parser's text may quote the answer, and the answer carries the broker password.
      status::RecordRegistration({status::Kind::kRegistrationUnparsable});
      return false;
    }
    const RegisterCustom& custom = resp.Custom;
    // Learned, not merely set: a later reload of config.json must not take them away.
    config::LearnBrokerSettings(
        [&](config::RabbitMQ& rm) { rm.RServerIP = custom.RabbitMQPC.RabbitIP; });
    long long port = 0;
    if (!util::ParseInt64(custom.RabbitMQPC.RabbitPort, &port)) {
      LOG_ERROR("mq端口非整型");
      status::RecordRegistration(status::Outcome::Failed("mq端口非整型"));
      return false;
    }
    config::LearnBrokerSettings([&](config::RabbitMQ& rm) {
      rm.RServerPort = port;
      rm.RUserName = custom.RabbitMQUserName;
      rm.RPassWord = custom.RabbitMQPassword;
    });
    LOG_INFO("rabbitmq host:{},port:{},username:{},pass:{}",
             util::LogValue(custom.RabbitMQPC.RabbitIP), port,
             util::LogValue(custom.RabbitMQUserName), kMasked);
    status::RecordRegistration({status::Kind::kRegistered});
    return true;
  }
}

}  // namespace business
