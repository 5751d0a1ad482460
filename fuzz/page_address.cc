// The page-address builder of the client-launch API (server::internal::PageAddress), which puts
// the page's launch parameters into the meeting client's start address. The input holds the
// launch request's fields one per line: serverip, roomid, username, password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/launch_api.h"
#include "support.h"
#include "util/strings.h"

namespace {

const char* const kPages[] = {"/pages/communication/judge_page/judge_monitor.html",
                              "/pages/communication/supervise_page/supervise_monitor.html"};

// When s is shorter than prefix, compare sees fewer characters and returns nonzero, so a short s
// never matches.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = util::SplitAll(fuzzsupport::AsText(data, size), '\n');
  // Input with fewer than four lines is padded with empty strings, so the four indexed reads below
  // stay in range; lines past the fourth are ignored.
  lines.resize(std::max<size_t>(lines.size(), 4));
  server::PWClient p;
  p.ServerIP = lines[0];
  p.RoomID = lines[1];
  p.UserName = lines[2];
  p.PassWord = lines[3];

  for (const char* page : kPages) {
    bool found = true;
    std::string url = server::internal::PageAddress(page, p, p.PassWord, &found);
    bool foundMasked = true;
    std::string logged = server::internal::PageAddress(page, p, "******", &foundMasked);
    // The two calls differ only in the password text, so whether a platform value is found must
    // not depend on it.
    if (found != foundMasked) fuzzsupport::Fail("masked address disagrees on the platform value");
    (void)util::EscapeControl(logged);

    // Without a '?' the whole address is predictable: ServerIP "h", user "u", password "p" and
    // room "1" give "h", the page, then "?userguid=u&password=p&roomid=1&platform=" with nothing
    // after it.
    size_t q = p.ServerIP.find('?');
    if (q == std::string::npos) {
      if (found) fuzzsupport::Fail("platform value found without a query");
      std::string want = p.ServerIP + page + "?userguid=" + p.UserName + "&password=" + p.PassWord +
                         "&roomid=" + p.RoomID + "&platform=";
      if (url != want) fuzzsupport::Fail("address without query", url);
      continue;
    }
    std::string base = p.ServerIP.substr(0, q);
    // A query that yields no platform value must leave ServerIP exactly as given.
    if (!found) {
      if (url != p.ServerIP) fuzzsupport::Fail("address without platform value", url);
      continue;
    }
    // Only the start is compared here: for ServerIP "h?x=1" the base is "h", so the page path
    // replaces the old query.
    if (!startsWith(url, base + page + "?userguid=" + p.UserName + "&password=" + p.PassWord)) {
      fuzzsupport::Fail("address with platform value", url);
    }
  }
  return 0;
}
