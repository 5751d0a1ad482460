#include "http/middleware.h"

#include <charconv>

#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace http {

namespace internal {

std::string AccessLine(std::chrono::system_clock::time_point start, int status,
                       long long latency_ns, std::string_view client, std::string_view method,
                       std::string_view path, std::string_view rawQuery) {
  // "[HTTP] time |status| latency | client | method | path": one line per request, so built by
  // appending into one buffer; the coloured fields are fixed texts.
  std::string line;
  line.reserve(96 + client.size() + path.size() + rawQuery.size());
  line += "[HTTP] ";
  util::AppendDateTime(start, line);
  line += " |";
  if (status == 200) line += "\033[42m 200 \033[0m";
  if (status == 404) line += "\033[43m 404 \033[0m";
  line += "| ";
  char latency[24];
  line.append(latency, std::to_chars(latency, latency + sizeof latency, latency_ns).ptr);
  line += " | ";
  util::AppendLogValue(client, line);
  line += " | ";
  if (method == "GET") line += "\033[44m GET \033[0m";
  line += " | ";
  util::AppendLogValue({path, rawQuery.empty() ? "" : "?", rawQuery}, line);
  return line;
}

}  // namespace internal

RequestStart StartRequest() { return {util::Now(), std::chrono::steady_clock::now()}; }

void LogAccess(const Context& c, const RequestStart& start) {
  long long latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start.steady)
                          .count();
  // The colours are the line's own; the client address may come from a forwarding header.
  LOG_INFO_VERBATIM(internal::AccessLine(start.wall, c.ResponseStatus(), latency, c.ClientIP(),
                                         c.Method(), c.Path(), c.RawQuery()));
}

HandlerFunc LogMiddleware(AllowHeaders allowHeaders) {
  return [allowHeaders = std::move(allowHeaders)](Context& c) {
    RequestStart start = StartRequest();
    // Set in the order the reply lists them (by name), which spares sorting them there.
    c.Header("Access-Control-Allow-Credentials", "true");
    c.Header("Access-Control-Allow-Headers", *allowHeaders());
    c.Header("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    c.Header("Access-Control-Allow-Origin", "*");

    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(200);
      return;
    }

    c.Next();
    LogAccess(c, start);
  };
}

}  // namespace http
