// What a handler sees of the request it answers, and builds its reply with: the Context, one per
// request, and the handler and middleware type the router chains (router.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace http {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// One request being answered.
class Context {
 public:
  virtual ~Context() = default;

  // The request.
  virtual const std::string& Method() const = 0;
  virtual const std::string& Path() const = 0;      // decoded path without the query
  virtual const std::string& RawQuery() const = 0;  // query text as received, without "?"
  virtual std::string RequestURI() const = 0;       // request target as received
  virtual std::string GetHeader(std::string_view name) const = 0;
  virtual const std::string& Body() const = 0;
  virtual std::string ClientIP() const = 0;  // X-Forwarded-For, then X-Real-IP, then the peer
  // The TCP peer's address as the socket reports it; never taken from a header.
  virtual std::string PeerIP() const = 0;
  // The peer's port and this end's address and port, from the socket too; "" and 0 where the
  // connection is not TCP (a socketpair).
  virtual int PeerPort() const { return 0; }
  virtual std::string LocalIP() const { return ""; }
  virtual int LocalPort() const { return 0; }
  // Media type: the Content-Type header up to its first ";" or blank.
  std::string ContentType() const;
  // A field of the request body (URL-encoded or multipart form; never the query); first value wins.
  std::optional<std::string> PostForm(std::string_view key) const;

  // Binds the body as JSON onto a record; an empty (or blank) body fails with "EOF".
  template <class T>
  util::Status BindJSON(T* out) const {
    if (BodyIsBlank()) return util::Status::Error("EOF");
    return util::json::Decode(Body(), out);
  }
  // True when the body holds nothing but JSON white space.
  bool BodyIsBlank() const;

  // The reply. Each request gets at most one; without one the request ends with 200 and no body.
  virtual void Header(std::string_view name, std::string_view value) = 0;
  void JSON(int status, const util::json::Json& value);  // "application/json; charset=utf-8"
  // As JSON, with text already dumped (a reply kept from an earlier request).
  void JSONText(int status, std::string text);
  virtual void Data(int status, std::string_view content_type, std::string body) = 0;
  // Renders a loaded template; data is converted to template values ("settings.ServerPort").
  virtual void HTML(int status, const std::string& name, const util::json::Json& data) = 0;
  virtual int ResponseStatus() const = 0;  // 200 when nothing was written
  virtual bool Written() const = 0;

  // The chain.
  virtual void Next() = 0;   // runs the rest of the chain now
  virtual void Abort() = 0;  // the rest of the chain does not run
  virtual bool IsAborted() const = 0;
  // Answers status with an empty body and stops the chain.
  void AbortWithStatus(int status);
  // The reply goes out no sooner than this after the chain has run; the connection waits, not
  // the thread that ran the handler (a refused login is slowed this way).
  virtual void HoldReply(std::chrono::milliseconds hold) = 0;

 protected:
  // Name and value of each text field of a multipart body, in arrival order; empty otherwise.
  virtual const std::vector<std::pair<std::string, std::string>>& MultipartFields() const;
};

}  // namespace http
