// The monitor's reading and saving of config.json: a save needs an administrator's credentials,
// checked by the monitor in the same request, and a text that is a configuration; nothing else
// reaches the file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "monitor/handlers.h"
#include "support/admin_account.h"
#include "support/support.h"
#include "util/account.h"
#include "util/testing.h"

namespace monitor {
namespace {

const WorkerIdentity kWorker{::getpid(), ::getuid(), ::getgid(), false};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestPamDir();
    util::SetInstallRootForTesting(root_.path());
    testsupport::WriteFile(file(), stored_, 0600);
  }
  void TearDown() override { util::SetInstallRootForTesting(std::nullopt); }

  std::string file() const { return root_ / "config.json"; }
  Reply save(const std::string& user, const std::string& password, const std::string& content) {
    Reply reply;
    HandleSaveConfig(kWorker, SaveConfig{user, password, content}, &reply);
    return reply;
  }
  Reply read() {
    Reply reply;
    HandleReadConfig(kWorker, ReadConfig{}, &reply);
    return reply;
  }
  // The file is as it was, and no temporary file was left beside it.
  void expectUntouched() {
    EXPECT_EQ(testsupport::ReadFile(file()), stored_);
    EXPECT_EQ(namesIn(root_.path()), std::vector<std::string>{"config.json"});
  }

  testsupport::TempDir root_;
  testsupport::ThrowawayGroup admins_{'g'};
  testsupport::ThrowawayAccount admin_{'a', "", {admins_.name()}};
  testsupport::ThrowawayAccount outsider_{'o'};
  const std::string stored_ =
      R"({"tokenid":"tid-stored","admingroup":")" + admins_.name() + R"("})";
  const std::string good_ = R"({"tokenid":"tid-new","admingroup":")" + admins_.name() + R"("})";
};

TEST_F(ConfigFileTest, OnlyAnAdministratorsCredentialsSave) {
  struct Case {
    const char* name;
    std::string user, password;
  } cases[] = {
      {"no credentials", "", ""},
      {"a wrong password", admin_.user(), admin_.password() + "-wrong"},
      {"an empty password", admin_.user(), ""},
      {"no such account", "no-such-user-oqs", "pw"},
      {"not an administrator", outsider_.user(), outsider_.password()},
      {"a name over its bound", std::string(util::kMaxUserBytes + 1, 'u'), admin_.password()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = save(tc.user, tc.password, good_);
    EXPECT_EQ(r.code, util::Code::kRefused) << r.message;
    expectUntouched();
  }
}

TEST_F(ConfigFileTest, WhatIsNotAConfigurationIsNotSaved) {
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      "null",
      R"({"tokenid":"x")",                 // cut short
      R"({"serverport":"not a number"})",  // a wrongly typed value
      R"({"RM":[]})",                      // an object's place
      "{\"tokenid\":\"" + std::string(config::kMaxConfigBytes, 'x') + "\"}",  // too large
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    Reply r = save(admin_.user(), admin_.password(), content);
    EXPECT_EQ(r.code, util::Code::kInvalid) << r.message;
    expectUntouched();
  }
}

TEST_F(ConfigFileTest, AnAdministratorsSaveReplacesTheFileRootsAlone) {
  Reply r = save(admin_.user(), admin_.password(), good_);
  ASSERT_EQ(r.code, util::Code::kOk) << r.message;
  EXPECT_EQ(testsupport::ReadFile(file()), good_);
  struct stat sb {};
  ASSERT_EQ(::stat(file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(sb.st_uid, ::geteuid());
  EXPECT_EQ(namesIn(root_.path()), std::vector<std::string>{"config.json"});

  // The saved file is what the next check reads: a group it no longer names admits no one.
  const std::string rootOnly = R"({"admingroup":""})";
  ASSERT_EQ(save(admin_.user(), admin_.password(), rootOnly).code, util::Code::kOk);
  EXPECT_EQ(save(admin_.user(), admin_.password(), good_).code, util::Code::kRefused);
  EXPECT_EQ(testsupport::ReadFile(file()), rootOnly);
}

TEST_F(ConfigFileTest, ReadGivesTheFilesBytesOrWhyNot) {
  Reply r = read();
  EXPECT_EQ(r.code, util::Code::kOk);
  EXPECT_EQ(r.fields, (std::vector<std::string>{"ok", stored_}));

  const std::string notJson = "{not json, still read as it is";
  testsupport::WriteFile(file(), notJson, 0600);
  EXPECT_EQ(read().fields, (std::vector<std::string>{"ok", notJson}));

  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_EQ(read().fields, (std::vector<std::string>{"missing", ""}));

  testsupport::WriteFile(file(), std::string(config::kMaxConfigBytes + 1, ' '), 0600);
  EXPECT_EQ(read().fields,
            (std::vector<std::string>{"error", "read " + file() + ": file too large"}));

  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(read().fields,
            (std::vector<std::string>{"error", "read " + file() + ": is a directory"}));
  ASSERT_EQ(::rmdir(file().c_str()), 0);
}

}  // namespace
}  // namespace monitor
