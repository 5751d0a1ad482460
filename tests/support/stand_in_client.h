// A stand-in meeting client: a copy of sleep placed as the client program (or any program of its
// installation), started by the test and ended with it, so "the client runs" is true for real.
//
//   testsupport::StandInClient client(util::meeting_client::ClientProgramFor(false));
//   ASSERT_NE(client.pid(), 0);
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.h"
#include "util/path.h"

namespace testsupport {

class StandInClient {
 public:
  explicit StandInClient(const std::string& program) {
    testsupport::MakeDirs(util::DirName(program));
    std::filesystem::copy_file("/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("120"), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, ::environ) != 0) pid_ = 0;
  }
  ~StandInClient() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace testsupport
