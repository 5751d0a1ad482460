#include <string>

#include "config/config_file.h"
#include "monitor/check_admin.h"
#include "monitor/handlers.h"
#include "util/mutex.h"

namespace monitor {

namespace {

// Saves run one at a time, so two of them never race for the file's last word.
util::Mutex& saveMutex() {
  static auto* mu = new util::Mutex;
  return *mu;
}

}  // namespace

void HandleSaveConfig(const WorkerIdentity&, const SaveConfig& r, Reply* reply) {
  // The credentials first: nothing of the content is read for someone who may not save it.
  util::StatusOr<AdminVerdict> v = CheckCredentials(r.user, r.password);
  if (!v.ok()) {
    reply->code = v.status().code();
    reply->message = v.status().message();
    return;
  }
  if (v->outcome != util::AdminCheck::kAdmin) {
    reply->code = util::Code::kRefused;
    reply->message = "not an administrator's credentials";
    return;
  }
  util::Status content = config::CheckConfigText(r.content);
  if (!content.ok()) {
    reply->code = util::Code::kInvalid;
    reply->message = "not a configuration: " + content.message();
    return;
  }
  util::MutexLock lock(&saveMutex());
  util::Status st = config::WriteConfigFile(config::ConfigFileLocation(), r.content);
  reply->code = st.code();
  reply->message = st.message();
}

void HandleReadConfig(const WorkerIdentity&, const ReadConfig&, Reply* reply) {
  config::ConfigBytes b = config::ReadConfigFile(config::ConfigFileLocation());
  reply->code = util::Code::kOk;
  reply->fields = {std::move(b.outcome), std::move(b.text)};
}

}  // namespace monitor
