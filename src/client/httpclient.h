// Every way the agent calls out over HTTP.
//
//   util::StatusOr<client::Response> r = client::DoPost(url, body);
//   if (!r.ok()) ...;                  // already logged by DoPost
//   if (r.status().code() == util::Code::kTimeout) ...;  // codes as in client/exchange.h
//
// Any HTTP status counts as an answer: a 500 with a body is returned as the body and no error.
// Addresses containing "https" get a client of their own per call; all others share one client.
//
// The calls take an optional HostCheck (config::TrustedHostSet::HostCheck): the exchange then goes
// only to hosts it allows, the address's own and every redirect's; a refused hop ends it with a
// kRefused error naming the host. Whatever the check, no redirect leads to this computer and a
// 307 or 308 never re-sends a body to another host (client/exchange.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/json.h"

namespace client {

// An answer: its HTTP status and its whole body.
struct Response {
  std::string body;
  long statusCode = 0;
};

// An upload's outcome. Unlike the other calls, a failed upload still reports the status of an
// answer that arrived before its body failed (0 when none arrived), and the body is then empty.
struct UploadResult {
  std::string body;
  long statusCode = 0;
  util::Status status;
};

// Which hosts an exchange may contact; an empty check allows every host.
using HostCheck = std::function<bool(std::string_view host)>;

// Whether a POST follows the redirects its host check allows, or ends at the first redirect
// answer with a kRefused error.
enum class Redirects { kFollow, kNever };

// POST of bytes as "text/plain"; timeoutMs covers the whole exchange, 0 or less means none.
util::StatusOr<Response> DoPostEx(const std::string& url, const std::string& body,
                                  long long timeoutMs, const HostCheck& hostAllowed = {});
// POST of text as "text/plain".
util::StatusOr<Response> DoPost(const std::string& url, const std::string& body,
                                const HostCheck& hostAllowed = {},
                                Redirects redirects = Redirects::kFollow);
// POST of a value as compact JSON ("application/json"); logs "url:%s,Response:%s".
util::StatusOr<Response> DoPostJson(const std::string& url, const util::json::Json& value,
                                    const HostCheck& hostAllowed = {});
// GET of a small answer (at most 64 MiB) straight from the address, never through a proxy: the
// agent's own command line asking the running agent over loopback. Logs nothing; any HTTP status
// is an answer, but a redirect is never followed (a kRefused error).
util::StatusOr<Response> GetDirect(const std::string& url, long long timeoutMs);
// GET of a file streamed to outputPath (mode 0600); refuses "exe" packages, non-200 answers and
// empty lengths. A package that would leave less than util::DiskReserveBytes() free on outputPath's
// file system is refused at its announced length, or stopped and its partial file removed.
util::Status DownFile(const std::string& url, const std::string& outputPath,
                      const HostCheck& hostAllowed = {});
// multipart/form-data POST: one part per file (named fileField), then the fields.
UploadResult UploadFilesWithParams(const std::vector<std::string>& files, const std::string& url,
                                   const std::string& fileField,
                                   const std::map<std::string, std::string>& params,
                                   const HostCheck& hostAllowed = {});
// The same for one file already open for reading (taken over), shown as path: a log file the
// monitor opened as its user.
UploadResult UploadOpenFile(util::UniqueFd fd, const std::string& path, const std::string& url,
                            const std::string& fileField,
                            const std::map<std::string, std::string>& params,
                            const HostCheck& hostAllowed = {});
// The same for one file: the entry name of the open directory dirfd, shown as path. A symbolic
// link or anything but a regular file there is refused unopened or unread, and no wait on it
// can block the caller.
UploadResult UploadFileAt(int dirfd, const std::string& name, const std::string& path,
                          const std::string& url, const std::string& fileField,
                          const std::map<std::string, std::string>& params,
                          const HostCheck& hostAllowed = {});

}  // namespace client
