// The status record on its own: what a fresh record says, how the broker's states follow each
// other, and that outside texts and addresses are cut down before they are kept.
#include "status/agent_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "status/testing.h"
#include "support/scoped_override.h"

namespace status {
namespace {

using util::json::Json;

class AgentStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(AgentStateTest, AFreshRecordHasNothingHappenedYet) {
  Json s = Snapshot();
  EXPECT_TRUE(s["agent"]["started"].is_null());
  EXPECT_EQ(s["agent"]["worker"],
            Json({{"pid", nullptr}, {"user", nullptr}, {"restarts", nullptr}}));
  EXPECT_EQ(s["listeners"], Json::array());
  EXPECT_TRUE(s["registration"]["time"].is_null());
  EXPECT_EQ(s["broker"]["state"], "off");
  EXPECT_EQ(s["broker"]["reconnections"], 0);
  EXPECT_TRUE(s["report"]["httpstatus"].is_null());
  EXPECT_TRUE(s["maintenance"]["trusted"].is_null());
  EXPECT_TRUE(s["maintenance"]["update"]["outcome"].is_null());
}

// The start takes the process's own id and user, and the restart count the monitor put into its
// environment; anything that is not a count there counts as no restart.
TEST_F(AgentStateTest, TheStartRecordsTheWorkerWithItsRestarts) {
  const struct {
    std::optional<std::string> env;
    long long restarts;
  } cases[] = {{std::nullopt, 0}, {"0", 0},  {"7", 7},  {"12345", 12345},
               {"", 0},           {"-1", 0}, {"3x", 0}, {"99999999999999999999", 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.env.value_or("(unset)"));
    ResetForTesting();
    testsupport::ScopedEnv env("ORIQSTEWARD_WORKER_RESTARTS");
    if (tc.env) env.Set(*tc.env);
    RecordStarted();
    Json w = Snapshot()["agent"]["worker"];
    EXPECT_EQ(w["pid"], ::getpid());
    EXPECT_EQ(w["restarts"], tc.restarts);
    ASSERT_TRUE(w["user"].is_string());
    EXPECT_FALSE(w["user"].get<std::string>().empty());
  }
}

// A connection that is lost shows "reconnecting" until the next one stands, also while it dials;
// only then does the count go up.
TEST_F(AgentStateTest, BrokerStatesFollowTheConnection) {
  RecordBrokerDialing("10.0.0.5:5672");
  EXPECT_EQ(Snapshot()["broker"]["state"], "dialing");
  RecordBrokerError("dial tcp 10.0.0.5:5672: connect: connection refused");
  RecordBrokerConnected("10.0.0.5:5672", "a;;b");
  Json b = Snapshot()["broker"];
  EXPECT_EQ(b["state"], "connected");
  EXPECT_EQ(b["queues"], Json::array({"a", "", "b"}));
  EXPECT_FALSE(b["connectedsince"].is_null());
  EXPECT_EQ(b["lasterror"]["text"], "dial tcp 10.0.0.5:5672: connect: connection refused");
  EXPECT_EQ(b["reconnections"], 0);

  RecordBrokerLost();
  RecordBrokerDialing("10.0.0.5:5672");
  b = Snapshot()["broker"];
  EXPECT_EQ(b["state"], "reconnecting");
  EXPECT_TRUE(b["connectedsince"].is_null());
  EXPECT_EQ(b["reconnections"], 0);

  RecordBrokerConnected("10.0.0.5:5672", "a");
  EXPECT_EQ(Snapshot()["broker"]["state"], "connected");
  EXPECT_EQ(Snapshot()["broker"]["reconnections"], 1);

  RecordBrokerStopped(Broker::kEnded, Outcome::Failed("server channel error 403"));
  b = Snapshot()["broker"];
  EXPECT_EQ(b["state"], "ended");
  EXPECT_EQ(b["reason"], "server channel error 403");
}

// Listed by name whatever order their workers started in; a counted listener that has not yet
// bound is not listed.
TEST_F(AgentStateTest, ListenersByNameWithTheirRequests) {
  auto launch = ListenerRequests("launch");
  ListenerRequests("videobridge");
  RecordListenFailed("webconsole", 40222, "listen tcp 0.0.0.0:40222: bind: Address already in use");
  RecordListening("launch", 30222);
  launch->fetch_add(3);
  Json l = Snapshot()["listeners"];
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["name"], "launch");
  EXPECT_EQ(l[0]["state"], "listening");
  EXPECT_EQ(l[0]["requests"], 3);
  EXPECT_TRUE(l[0]["error"].is_null());
  EXPECT_EQ(l[1]["state"], "failed");
  EXPECT_EQ(l[1]["port"], 40222);
  EXPECT_EQ(l[1]["error"], "listen tcp 0.0.0.0:40222: bind: Address already in use");
}

// A broker message or a platform error can be of any size; the record keeps a bounded prefix and
// never splits a character.
TEST_F(AgentStateTest, OutsideTextsAreBounded) {
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "指";
  RecordBrokerCommand(big);
  std::string kept = Snapshot()["broker"]["lastcommand"]["body"].get<std::string>();
  EXPECT_LT(kept.size(), 320u);
  EXPECT_EQ(kept.substr(kept.size() - 3), "...");
  EXPECT_EQ(kept.substr(0, kept.size() - 3), big.substr(0, kept.size() - 3));
  EXPECT_EQ((kept.size() - 3) % 3, 0u);
}

TEST_F(AgentStateTest, PlatformHostDropsSchemePathAndCredentials) {
  RecordPlatformHost("http://admin:pw@10.1.2.3/meet", std::nullopt);
  Json m = Snapshot()["maintenance"];
  EXPECT_EQ(m["platformhost"], "10.1.2.3");
  EXPECT_TRUE(m["trusted"].is_null());
  RecordPlatformHost("http://10.1.2.3/meet", false);
  EXPECT_EQ(Snapshot()["maintenance"]["trusted"], false);
}

}  // namespace
}  // namespace status
