#include "main/usage.h"

#include <array>

#include "status/agent_state.h"

namespace main_pkg {

namespace {

// The size must match the number of words: spare elements would be empty views, and IsKnownWord
// would then accept an empty word.
constexpr std::array<std::string_view, 6> kControlWords = {"install", "uninstall", "start",
                                                           "stop",    "restart",   "status"};

// Exit statuses 3 and 4 in this text repeat kStatusNotRunning and kStatusUnknown by hand, so they
// have to change together.
constexpr std::string_view kUsage = R"(Usage: oriqsteward [WORD]

The agent of a bid-evaluation-room PC. Without a word it runs as the service (in the foreground
when started from a terminal) until SIGTERM or SIGINT stops it; one per installation root: a
second copy ends at once, status 1, naming the running process.

Words:
  install     write the systemd unit oriqsteward.service, reload systemd and enable the unit
  uninstall   stop, disable and remove the unit
  start       start the installed service (systemctl start oriqsteward)
  stop        stop the installed service
  restart     restart the installed service
  status      ask the running agent what it is doing (its status page as aligned lines)
  help        show this text (also -h, --help)
  version     show the version (also --version)

Files, under the installation root (the directory above the executable's directory):
  config.json             the settings; defaults apply when it is missing
  logs/log_YYYY-MM-DD.log the daily log; every log line also goes to standard error
  web/html/               the settings and status page templates
  oriqsteward.lock        held by the running service; its process id

Pages: http://127.0.0.1:40222/config (settings), http://127.0.0.1:40222/status (status).

Exit status:
  0  success (help, version, a control action that worked, a service stopped by a signal)
  1  failure, an unknown word, or the service runs already
  3  status: nothing answered (the agent is not running)
  4  status: something else answered on the web console port
)";

}  // namespace

bool IsHelpWord(std::string_view word) {
  return word == "help" || word == "-h" || word == "--help";
}

bool IsVersionWord(std::string_view word) { return word == "version" || word == "--version"; }

// The comparison is exact and case-sensitive: "stop" is known, "Stop" is not.
bool IsKnownWord(std::string_view word) {
  if (IsHelpWord(word) || IsVersionWord(word)) return true;
  for (std::string_view w : kControlWords) {
    if (w == word) return true;
  }
  return false;
}

std::string UsageText() { return std::string(kUsage); }

std::string VersionText() { return "oriqsteward " + status::AgentVersion() + "\n"; }

std::string UnknownWordHint() { return "Run 'oriqsteward help' for the words it knows.\n"; }

}  // namespace main_pkg
