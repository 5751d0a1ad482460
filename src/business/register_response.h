// RegisterResponse: the platform's answer to the device registration, which carries the broker
// address and credentials of this computer.
//
//   business::RegisterResponse resp;
//   util::Status st = util::json::Decode(text, &resp);  // strict: a wrongly typed member fails all
//   if (st.ok()) use(resp.Custom.RabbitMQPC.RabbitIP, resp.Custom.RabbitMQPC.RabbitPort);
//
// The port arrives as decimal digits in a JSON string; a JSON number there is a type error. The
// platform's result codes are read (so their types are checked) but nothing acts on them.
#pragma once

#include <string>

#include "util/json.h"

namespace business {

struct RegisterBroker {
  std::string RabbitIP;
  std::string RabbitPort;

  static void JsonFields(util::json::Fields<RegisterBroker>& f) {
    f.Text("rabbitip", &RegisterBroker::RabbitIP);
    f.Text("rabbitport", &RegisterBroker::RabbitPort);
  }
};

struct RegisterCustom {
  std::string Code;
  std::string RabbitMQUserName;
  std::string RabbitMQPassword;
  RegisterBroker RabbitMQPC;

  static void JsonFields(util::json::Fields<RegisterCustom>& f) {
    f.Text("code", &RegisterCustom::Code);
    f.Text("rabbitmqusername", &RegisterCustom::RabbitMQUserName);
    f.Text("rabbitmqpassword", &RegisterCustom::RabbitMQPassword);
    f.Object("rabbitmqpc", &RegisterCustom::RabbitMQPC);
  }
};

struct RegisterStatus {
  long long Code = 0;
  std::string Text;

  static void JsonFields(util::json::Fields<RegisterStatus>& f) {
    f.Int("code", &RegisterStatus::Code);
    f.Text("text", &RegisterStatus::Text);
  }
};

struct RegisterResponse {
  RegisterCustom Custom;
  RegisterStatus Status;

  static void JsonFields(util::json::Fields<RegisterResponse>& f) {
    f.Object("custom", &RegisterResponse::Custom);
    f.Object("status", &RegisterResponse::Status);
  }
};

}  // namespace business
