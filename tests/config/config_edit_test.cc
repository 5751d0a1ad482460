/*
 * Checks how a posted settings form becomes a Config record, how that record is saved as
 * config.json, and what the settings page is given to show. Forms are plain maps wrapped in a
 * lookup; ConfigFromForm only converts them, while SaveSettingsForm also checks ranges, keeps
 * stored secrets and writes the file. The save tests run on a temporary install root and mostly
 * read the file back directly, since a load would fill in defaults and hide what was written. The
 * last tests cover the page data, where secrets are replaced by flags.
 */
#include "config/config_edit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "support/support.h"
#include "util/mac.h"
#include "util/testing.h"

namespace config {
namespace {

using Form = std::map<std::string, std::string>;

// The lookup holds a reference, so the form must outlive it; a temporary form lasts only to the
// end of the full expression that makes the call. An absent key gives nullopt and a key posted
// empty gives "", a difference the handling of secrets depends on.
FormLookup lookupIn(const Form& form) {
  return [&form](std::string_view key) -> std::optional<std::string> {
    auto it = form.find(std::string(key));
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
}

// A form whose checked numbers are all within range, with the given fields added or replacing them.
Form validForm(const Form& fields = {}) {
  // With each checked number valid from the start, a test can spoil one field and expect exactly
  // one problem.
  Form form = {{"serverport", "30222"}, {"yqport", "10086"},     {"webport", "40222"},
               {"checkport", "40224"},  {"rserverport", "1883"}, {"transtimeout", "5"}};
  for (const auto& [k, v] : fields) form[k] = v;
  return form;
}

// Gives the permission bits without the file type, so a regular file of mode 0100600 gives 0600. A
// file that cannot be examined gives -1, which matches no mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Names come in directory order, unsorted, which is enough for the callers here: they expect a
// single entry. A directory that cannot be opened looks empty.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The secrets are absent from this form, not posted empty, so the stored ones are not carried
// over. Comparing the encoded text also pins the key order and shows that zero and empty fields
// are written out.
TEST(ConfigFromFormTest, EmptyFormGivesEmptyRecordWithMacOnly) {
  Form form;
  Config stored;
  stored.TokenKey = "stored-key";
  stored.RM.RPassWord = "stored-pw";
  Config c = ConfigFromForm(lookupIn(form), "aa:bb:cc:dd:ee:ff", stored);
  EXPECT_EQ(util::json::Encode(c),
            R"({"serverport":0,"yqport":0,"webport":0,"checkport":0,"registerurl":"",)"
            R"("frequency":0,"version":"","uploadurl":"","mac":"aa:bb:cc:dd:ee:ff",)"
            R"("terminaltype":"","tokenid":"","tokenkey":"","RM":{"rserverip":"",)"
            R"("rserverport":0,"rusername":"","rpassword":"","rqueuename":""},)"
            R"("transferurl":"","transtimeout":0,"allowheaders":"","trustedhosts":"",)"
            R"("listenhost":"","admingroup":"","updatekey":""})");
}

TEST(ConfigFromFormTest, EveryKeyReachesItsField) {
  Form form = {{"version", "2.0"},         {"webport", "1"},
               {"checkport", "2"},         {"registerurl", "http://r/"},
               {"serverport", "3"},        {"yqport", "4"},
               {"uploadurl", "http://u"},  {"terminaltype", "99"},
               {"rserverip", "10.0.0.9"},  {"rserverport", "5"},
               {"rusername", "u"},         {"rpassword", "p"},
               {"rqueuename", "q"},        {"tokenid", "tid"},
               {"tokenkey", "tk"},         {"transferurl", "http://t/"},
               {"transtimeout", "6"},      {"allowheaders", "A, B"},
               {"trustedhosts", "h1, h2"}, {"listenhost", "::1"},
               {"admingroup", "wheel"},    {"updatekey", "K"}};
  // A key added to kFormKeys but not to this form fails here, so no new key goes untested.
  ASSERT_EQ(form.size(), kFormKeys.size());
  // The numbers 1 to 6 and the texts differ from each other, so two fields swapped in the
  // conversion would show. Frequency has no form key and stays 0; the MAC address comes from the
  // argument.
  Config c = ConfigFromForm(lookupIn(form), "m", Config());
  EXPECT_EQ(util::json::Encode(c),
            R"({"serverport":3,"yqport":4,"webport":1,"checkport":2,"registerurl":"http://r/",)"
            R"("frequency":0,"version":"2.0","uploadurl":"http://u","mac":"m",)"
            R"("terminaltype":"99","tokenid":"tid","tokenkey":"tk","RM":{"rserverip":"10.0.0.9",)"
            R"("rserverport":5,"rusername":"u","rpassword":"p","rqueuename":"q"},)"
            R"("transferurl":"http://t/","transtimeout":6,"allowheaders":"A, B",)"
            R"("trustedhosts":"h1, h2","listenhost":"::1","admingroup":"wheel",)"
            R"("updatekey":"K"})");
}

// The whole text must be an integer, with an optional sign; a leading blank or a fraction gives 0,
// not 80. Values beyond 64 bits clamp to the nearest limit: 9223372036854775808 is one above
// INT64_MAX and becomes INT64_MAX. Port ranges are not applied in this step, only when saving.
TEST(ConfigFromFormTest, IntegerFieldsConvertWithClamping) {
  struct Case {
    std::string in;
    long long want;
  } cases[] = {
      {"abc", 0},
      {"", 0},
      {" 80", 0},
      {"80.0", 0},
      {"+80", 80},
      {"-1", -1},
      {"99999", 99999},  // beyond the TCP port range: kept as sent
      {"9223372036854775808", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& tc : cases) {
    Form form;
    for (const char* k :
         {"webport", "checkport", "serverport", "yqport", "rserverport", "transtimeout"}) {
      form[k] = tc.in;
    }
    Config c = ConfigFromForm(lookupIn(form), "", Config());
    for (long long got :
         {c.WebPort, c.CheckPort, c.ServerPort, c.YQPort, c.RM.RServerPort, c.TransTimeout}) {
      EXPECT_EQ(got, tc.want) << "input '" << tc.in << "'";
    }
  }
}

// The page shows secrets blank, so a field posted empty means "unchanged" and takes the stored
// value. An absent field has no such meaning and gives an empty secret.
TEST(ConfigFromFormTest, SecretsPostedEmptyKeepTheStoredValue) {
  Config stored;
  stored.TokenKey = "old-key";
  stored.RM.RPassWord = "old-pw";
  struct Case {
    const char* name;
    std::optional<std::string> posted;
    std::string wantKey, wantPw;
  } cases[] = {
      {"posted empty", "", "old-key", "old-pw"},
      {"posted new", "new", "new", "new"},
      {"absent", std::nullopt, "", ""},
  };
  for (const auto& tc : cases) {
    Form form;
    // For the absent case the form stays empty, so neither key is found.
    if (tc.posted) form = {{"tokenkey", *tc.posted}, {"rpassword", *tc.posted}};
    Config c = ConfigFromForm(lookupIn(form), "", stored);
    EXPECT_EQ(c.TokenKey, tc.wantKey) << tc.name;
    EXPECT_EQ(c.RM.RPassWord, tc.wantPw) << tc.name;
  }
}

class SaveSettingsFormTest : public ::testing::Test {
 protected:
  // The root is set before the load, so the load looks in the empty temporary directory and not in
  // a real installation.
  void SetUp() override {
    util::SetInstallRootForTesting(root_.path());
    LoadConfig();
  }
  // The root override is process-wide and would otherwise carry over into the tests that follow.
  void TearDown() override { util::SetInstallRootForTesting(std::nullopt); }

  std::string path() const { return root_ / "config.json"; }

  // As a member it is made before SetUp and removed after TearDown, so the override never names a
  // deleted directory.
  testsupport::TempDir root_;
};

TEST_F(SaveSettingsFormTest, SecretsAreKeptFromTheFileNotFromTheCurrentRecord) {
  testsupport::WriteFile(path(), R"({"tokenkey":"file-key","RM":{"rpassword":"file-pw"}})");
  // The broker bootstrap writes what the platform sent into the current record only.
  UpdateAppConfig([](Config& c) { c.RM.RPassWord = "from-platform"; });
  // Both secrets are posted empty, so the save has to choose a source: "from-platform" in the
  // current record or "file-pw" in the file. Only the file's value may come back.
  Form form = validForm({{"tokenkey", ""}, {"rpassword", ""}, {"serverport", "1234"}});
  ASSERT_TRUE(SaveSettingsForm(lookupIn(form)).ok());
  Config saved;
  ASSERT_TRUE(util::json::Decode(testsupport::ReadFile(path()), &saved).ok());
  EXPECT_EQ(saved.TokenKey, "file-key");
  EXPECT_EQ(saved.RM.RPassWord, "file-pw");
  EXPECT_EQ(saved.ServerPort, 1234);
  // Neither of these comes from the form: the save fills in this computer's address and writes the
  // frequency as 0.
  EXPECT_EQ(saved.Mac, util::GetMacAddress());
  EXPECT_EQ(saved.Frequency, 0);
  // The file holds the token key and the broker password, so only its owner may read it.
  EXPECT_EQ(modeOf(path()), 0600);
}

// The audit line names what a save changed: keys as config.json spells them, never values.
TEST_F(SaveSettingsFormTest, ASaveNamesTheKeysItChanged) {
  testsupport::WriteFile(path(),
                         R"({"tokenkey":"file-key","tokenid":"t1","registerurl":"http://p/",)"
                         R"("frequency":10,"RM":{"rpassword":"file-pw","rserverip":"b"}})");
  struct Case {
    const char* name;
    Form fields;
    std::vector<std::string> want;
  } cases[] = {
      // Everything as the page shows it: a kept secret, the trailing "/" the load trims, the
      // frequency and MAC address the save writes itself are no change.
      {"unchanged",
       {{"tokenkey", ""},
        {"rpassword", ""},
        {"tokenid", "t1"},
        {"registerurl", "http://p"},
        {"rserverip", "b"},
        {"version", "1.0"},
        {"terminaltype", "27"}},
       {}},
      {"secrets and broker",
       {{"tokenkey", "new-key"},
        {"rpassword", "new-pw"},
        {"tokenid", "t1"},
        {"registerurl", "http://p"},
        {"rserverip", "c"},
        {"rserverport", "5672"},
        {"version", "1.0"},
        {"terminaltype", "27"}},
       {"tokenkey", "RM.rserverip", "RM.rserverport", "RM.rpassword"}},
  };
  // The cases share one file, and the second is compared with what the first saved. The expected
  // names follow the order of the record, not of the form, with broker keys prefixed by "RM.".
  for (const auto& tc : cases) {
    Form form = validForm(tc.fields);
    // Texts the loader fills with a default when the file has none: posted as they are shown.
    form["allowheaders"] = LoadConfig()->AllowHeaders;
    form["admingroup"] = LoadConfig()->AdminGroup;
    // The stale entry shows that the list is replaced, not appended to, even when nothing changed.
    std::vector<std::string> changed = {"stale"};
    ASSERT_TRUE(SaveSettingsForm(lookupIn(form), nullptr, &changed).ok()) << tc.name;
    EXPECT_EQ(changed, tc.want) << tc.name;
  }
}

TEST_F(SaveSettingsFormTest, InvalidUtf8IsSavedAsAFileThatParses) {
  // The bytes ff and fe never occur in UTF-8, and e4 b8 is a three-byte character cut short at the
  // end of the text. The check on the version covers only its leading "v", leaving open what
  // stands in for the bad bytes; the quote, backslash and markup characters must come back
  // exactly.
  Form form =
      validForm({{"version", std::string("v\xff\xfe") + "\xe4\xb8"}, {"tokenid", "a\"b\\c<&>"}});
  ASSERT_TRUE(SaveSettingsForm(lookupIn(form)).ok());
  Config saved;
  ASSERT_TRUE(util::json::Decode(testsupport::ReadFile(path()), &saved).ok());
  EXPECT_EQ(saved.Version.substr(0, 1), "v");
  EXPECT_EQ(saved.TokenID, "a\"b\\c<&>");
}

TEST_F(SaveSettingsFormTest, ConcurrentSavesAndLoadsNeverSeeAPartialFile) {
  constexpr int kWriters = 4, kSavesEach = 60, kReaders = 3;
  // Named, not a temporary, because the lookup refers to it. This first save must be done before
  // the readers start: without a file the decode would fail and the load would give the default
  // port, both counted as bad.
  const Form first = validForm({{"serverport", "1"}});
  ASSERT_TRUE(SaveSettingsForm(lookupIn(first)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0}, failedSaves{0};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      // Ports run from 1 to 60, so a reader can tell a saved port from the default by comparing
      // with kSavesEach.
      for (int i = 0; i < kSavesEach; ++i) {
        // Sizes differ from save to save so a torn file would show.
        Form form =
            validForm({{"version", std::string(static_cast<size_t>((w * 97 + i * 31) % 3000), 'v')},
                       {"serverport", std::to_string(i + 1)}});
        if (!SaveSettingsForm(lookupIn(form)).ok()) ++failedSaves;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        Config c;
        if (!util::json::Decode(testsupport::ReadFile(path()), &c).ok()) ++bad;
        // A load that met a torn file would fall back to the defaults (port 30222).
        if (LoadConfig()->ServerPort > kSavesEach) ++bad;
        ++reads;
      }
    });
  }
  // The writers are joined before done is set, so the readers keep going until the last save has
  // finished.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(bad, 0);
  // Without a single read the zero count of bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  // After 240 concurrent saves no helper file may be left beside config.json.
  EXPECT_EQ(entriesOf(root_.path()), std::vector<std::string>{"config.json"});
}

// Every checked field at and beyond its limits: a refused save writes nothing and names the field
// with the text as posted.
TEST_F(SaveSettingsFormTest, OutOfRangeValuesAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string key, value, field;
    bool accepted;
  } cases[] = {
      {"serverport", "1", "ServerPort", true},
      {"serverport", "65535", "ServerPort", true},
      {"serverport", "0", "ServerPort", false},
      {"serverport", "65536", "ServerPort", false},
      {"yqport", "70000", "YQPort", false},
      {"webport", "-1", "WebPort", false},
      {"checkport", "abc", "CheckPort", false},
      {"rserverport", "", "RServerPort", false},
      {"transtimeout", "30000", "TransTimeout", true},
      {"transtimeout", "0", "TransTimeout", false},
      {"transtimeout", "30001", "TransTimeout", false},
  };
  // A file that exists beforehand lets a refused save be checked for leaving its content
  // untouched, not just for creating nothing.
  testsupport::WriteFile(path(), R"({"serverport":31000})");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key + "=" + tc.value);
    const std::string before = testsupport::ReadFile(path());
    Form form = validForm({{tc.key, tc.value}});
    std::vector<FieldProblem> problems;
    util::Status st = SaveSettingsForm(lookupIn(form), &problems);
    if (tc.accepted) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_TRUE(problems.empty());
      // An accepted save has replaced the file, so the old content is put back and the next case
      // starts from the same state.
      testsupport::WriteFile(path(), before);
      continue;
    }
    EXPECT_EQ(st.code(), util::Code::kInvalid);
    // Fatal on failure, because the lines below index the first problem. The other fields are
    // valid, so a second problem would be a false one.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].field, tc.field);
    // The text is reported as typed: "abc" converts to 0 and is refused for that, but the user
    // sees "abc" again.
    EXPECT_EQ(problems[0].submitted, tc.value);
    EXPECT_FALSE(problems[0].message.empty());
    EXPECT_EQ(testsupport::ReadFile(path()), before);
    EXPECT_EQ(entriesOf(root_.path()), std::vector<std::string>{"config.json"});
  }
}

// Absent numbers convert to 0, which is out of range for each checked field. All the problems are
// gathered in one pass, in the order of the record, and not just the first.
TEST_F(SaveSettingsFormTest, AFormWithoutNumbersNamesEveryCheckedField) {
  std::vector<FieldProblem> problems;
  EXPECT_FALSE(SaveSettingsForm(lookupIn(Form{{"version", "x"}}), &problems).ok());
  // The views may point into problems, which therefore has to stay alive and unchanged until the
  // comparison.
  std::vector<std::string_view> fields;
  for (const FieldProblem& p : problems) fields.push_back(p.field);
  EXPECT_EQ(fields, (std::vector<std::string_view>{"ServerPort", "YQPort", "WebPort", "CheckPort",
                                                   "RServerPort", "TransTimeout"}));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Both secrets share the prefix "secret-", so one search of the dumped text finds either of them
// under any key, not only in the two fields checked next.
TEST(SettingsPageDataTest, SecretsAreBlankedAndFlagged) {
  Config c;
  c.TokenKey = "secret-key";
  c.RM.RPassWord = "secret-pw";
  c.ServerPort = 1;
  c.RM.RServerIP = "10.1.1.1";
  util::json::Json data = SettingsPageData(c);
  std::string dumped = util::json::Dump(data);
  EXPECT_EQ(dumped.find("secret-"), std::string::npos) << dumped;
  const auto& s = data.at("settings");
  EXPECT_EQ(s.at("TokenKey"), "");
  EXPECT_EQ(s.at("TokenKeySet"), true);
  EXPECT_EQ(s.at("RM").at("RPassWord"), "");
  EXPECT_EQ(s.at("RM").at("RPassWordSet"), true);
  EXPECT_EQ(s.at("ServerPort"), 1);
  EXPECT_EQ(s.at("RM").at("RServerIP"), "10.1.1.1");
  // The record above never sets this field; the page still shows the default in use, not an empty
  // input.
  EXPECT_EQ(s.at("AllowHeaders"), kDefaultAllowHeaders);

  util::json::Json empty = SettingsPageData(Config());
  EXPECT_EQ(empty.at("settings").at("TokenKeySet"), false);
  EXPECT_EQ(empty.at("settings").at("RM").at("RPassWordSet"), false);
}

// The page templates name every field by its record name; a field missing or misnamed here leaves
// an input empty on the page.
TEST(SettingsPageDataTest, EveryFieldUnderItsRecordName) {
  Config c;
  c.ServerPort = 1;
  c.YQPort = 2;
  c.WebPort = 3;
  c.CheckPort = 4;
  c.RegisterUrl = "r";
  c.Frequency = 5;
  c.Version = "v";
  c.UploadUrl = "u";
  c.Mac = "m";
  c.TerminalType = "t";
  c.TokenID = "ti";
  c.TokenKey = "tk";
  // The password is left empty while the token key is set, so both states of the flags appear in
  // one record.
  c.RM = {"ip", 6, "un", "", "q"};
  c.TransferUrl = "tu";
  c.TransTimeout = 7;
  c.AllowHeaders = "ah";
  c.TrustedHosts = "th";
  c.ListenHost = "lh";
  c.AdminGroup = "ag";
  c.UpdateKey = "uk";
  // Comparing the whole object also catches an extra key, which checks field by field would miss.
  EXPECT_EQ(SettingsPageData(c), util::json::Json::parse(R"({"settings":{
      "ServerPort":1,"YQPort":2,"WebPort":3,"CheckPort":4,"RegisterUrl":"r","Frequency":5,
      "Version":"v","UploadUrl":"u","Mac":"m","TerminalType":"t","TokenID":"ti","TokenKey":"",
      "TokenKeySet":true,"RM":{"RServerIP":"ip","RServerPort":6,"RUserName":"un","RPassWord":"",
      "RPassWordSet":false,"RQueueName":"q"},"TransferUrl":"tu","TransTimeout":7,
      "AllowHeaders":"ah","TrustedHosts":"th","ListenHost":"lh","AdminGroup":"ag",
      "UpdateKey":"uk"}})"));
}

}  // namespace
}  // namespace config
