#include "http/render.h"

#include <fmt/format.h>
#include <glob.h>

#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <vector>

#include "util/files.h"
#include "util/mutex.h"

namespace http::internal {

namespace {

kainjow::mustache::data toTemplateData(const util::json::Json& v) {
  using kainjow::mustache::data;
  switch (v.type()) {
    case util::json::Json::value_t::object: {
      data d{data::type::object};
      for (const auto& [key, value] : v.items()) d.set(key, toTemplateData(value));
      return d;
    }
    case util::json::Json::value_t::array: {
      data d{data::type::list};
      for (const auto& e : v) d.push_back(toTemplateData(e));
      return d;
    }
    case util::json::Json::value_t::string:
      return data{v.get<std::string>()};
    case util::json::Json::value_t::boolean:
      return data{v.get<bool>()};
    case util::json::Json::value_t::number_integer:
      return data{std::to_string(v.get<long long>())};
    case util::json::Json::value_t::number_unsigned:
      return data{std::to_string(v.get<unsigned long long>())};
    case util::json::Json::value_t::number_float:
      return data{fmt::format("{}", v.get<double>())};
    default:
      return data{false};
  }
}

}  // namespace

struct Templates::Parsed {
  util::Mutex mu;
  // Rendering touches the parsed tree's scratch state.
  std::unique_ptr<kainjow::mustache::mustache> tmpl PT_GUARDED_BY(mu);
  // The file as it is, for use as a partial: set by Load, only read after.
  kainjow::mustache::data text;
};

namespace {

// Looks values up in the page's data as usual, and partials ({{> name}}) among the files loaded
// with the page, so pages share a piece (the stylesheet they have in common) without a route of
// its own or a copy in each file.
class WithPartials : public kainjow::mustache::context<std::string> {
 public:
  WithPartials(const kainjow::mustache::data* data,
               const std::map<std::string, std::unique_ptr<Templates::Parsed>>& files)
      : kainjow::mustache::context<std::string>(data), files_(files) {}

  const kainjow::mustache::data* get_partial(const std::string& name) const override {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second->text;
  }

 private:
  const std::map<std::string, std::unique_ptr<Templates::Parsed>>& files_;
};

}  // namespace

Templates::Templates() = default;
Templates::~Templates() = default;

util::Status Templates::Load(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0) {
    globfree(&g);
    return util::Status::Error(
        fmt::format("html/template: pattern matches no files: `{}`", pattern));
  }
  std::vector<std::string> files(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  std::map<std::string, std::unique_ptr<Parsed>> loaded;
  for (const auto& file : files) {
    std::string text;
    if (util::Status st = util::ReadWholeFile(file, &text); !st.ok()) return st;
    auto tmpl = std::make_unique<kainjow::mustache::mustache>(text);
    if (!tmpl->is_valid()) {
      return util::Status::Error(fmt::format("template: {}: {}", file, tmpl->error_message()));
    }
    auto t = std::make_unique<Parsed>();
    t->tmpl = std::move(tmpl);
    t->text = kainjow::mustache::data(text);
    size_t slash = file.find_last_of('/');
    loaded[slash == std::string::npos ? file : file.substr(slash + 1)] = std::move(t);
  }
  parsed_ = std::move(loaded);
  return util::Status::OK();
}

std::string Templates::Render(const std::string& name, const util::json::Json& data) const {
  auto it = parsed_.find(name);
  if (it == parsed_.end()) {
    throw std::runtime_error(fmt::format("html/template: \"{}\" is undefined", name));
  }
  kainjow::mustache::data values = toTemplateData(data);
  WithPartials ctx(&values, parsed_);
  util::MutexLock lock(&it->second->mu);
  std::string out = it->second->tmpl->render(ctx);
  if (!it->second->tmpl->is_valid()) throw std::runtime_error(it->second->tmpl->error_message());
  return out;
}

}  // namespace http::internal
