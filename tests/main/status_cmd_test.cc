// The terminal form of the status object: sections in reading order, names in one column,
// listeners one line each, and texts from outside unable to steer the terminal.
#include "main/status_cmd.h"

#include <gtest/gtest.h>

#include <string>

namespace main_pkg {
namespace {

// A parse failure is recorded but does not stop the caller, which still receives the document
// object.
util::json::OrderedJson parse(const std::string& text) {
  util::json::OrderedJson doc;
  EXPECT_TRUE(util::json::Parse(text, &doc).ok());
  return doc;
}

TEST(FormatStatusTest, AlignedLinesInReadingOrder) {
  std::string out = FormatStatus(parse(R"({
    "zextra": 7,
    "client": {"installed": false, "version": null},
    "broker": {"lastcommand": {"body": "{\"status\":\"0\"}\u001b[2J"}, "queues": ["a", "b"],
               "state": "connected"},
    "listeners": [
      {"name": "launch", "port": 30222, "state": "listening", "requests": 4, "error": null},
      {"name": "webconsole", "port": 40222, "state": "failed", "requests": 0,
       "error": "listen tcp 0.0.0.0:40222: bind: Address already in use"}],
    "agent": {"version": "1.0.0", "worker": {"pid": 4242, "user": "oriqsteward", "restarts": 2}},
    "config": {"path": "/opt/oriqsteward/config.json",
               "outcome": "error: json: cannot unmarshal string into field serverport of type int64",
               "time": "2026-01-02 03:04:05"}
  })"));
  EXPECT_EQ(out,
            "agent.version            1.0.0\n"
            "agent.worker.pid         4242\n"
            "agent.worker.user        oriqsteward\n"
            "agent.worker.restarts    2\n"
            "config.path              /opt/oriqsteward/config.json\n"
            "config.outcome           error: json: cannot unmarshal string into field serverport "
            "of type int64\n"
            "config.time              2026-01-02 03:04:05\n"
            "listeners.launch         30222 listening, 4 requests\n"
            "listeners.webconsole     40222 failed, 0 requests: listen tcp 0.0.0.0:40222: bind: "
            "Address already in use\n"
            "broker.lastcommand.body  {\"status\":\"0\"}\\x1b[2J\n"
            "broker.queues            a, b\n"
            "broker.state             connected\n"
            "client.installed         no\n"
            "client.version           -\n"
            "zextra                   7\n");
}

}  // namespace
}  // namespace main_pkg
