// The HTML templates a router renders: parsed once by Load, then rendered concurrently.
//
//   http::internal::Templates t;
//   util::Status st = t.Load(root + "/web/html/*");
//   std::string page = t.Render("config.html", data);   // throws when the name is unknown
//
// Template values come from JSON: objects and arrays nest, numbers and texts print as text,
// booleans drive sections, and values are HTML-escaped unless the template says otherwise. A
// partial ({{> page.css}}) is another file loaded by the same Load, inserted by its base name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace http::internal {

class Templates {
 public:
  Templates();
  ~Templates();
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

  // Parses every file matching the pattern as a template named by its base name, replacing what
  // was loaded. Fails when nothing matches or a file does not parse (then nothing changes).
  util::Status Load(const std::string& pattern);
  // Throws std::runtime_error for an unknown name or a rendering failure (the recovery step
  // turns that into a 500).
  std::string Render(const std::string& name, const util::json::Json& data) const;

  struct Parsed;  // one loaded file; defined in render.cc

 private:
  std::map<std::string, std::unique_ptr<Parsed>> parsed_;
};

}  // namespace http::internal
