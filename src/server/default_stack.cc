#include "server/default_stack.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>
#include <typeinfo>

#include "server/context.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server::internal {

void RequestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::string path = c.Path();
  if (!c.RawQuery().empty()) path += "?" + c.RawQuery();
  std::string when = util::FormatDateTime(util::Now());
  for (char& ch : when) {
    if (ch == '-') ch = '/';
  }
  when.replace(10, 1, " - ");
  util::WriteStdout(fmt::format("[HTTP] {} | {:3} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", when,
                                c.ResponseStatus(), took.count(), c.ClientIP(),
                                util::EscapeControl(c.Method()), util::EscapeControl(path)));
}

// The exception's details go to standard error only; the client gets an empty 500.
void Recovery(Context& c) {
  std::string what;
  try {
    c.Next();
    return;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack this way in glibc, and swallowing it would abort the
    // process. This handler must stay ahead of the catch-all.
    throw;
  } catch (const std::exception& e) {
    // name() gives the mangled type, such as "St13runtime_error" for std::runtime_error.
    what = fmt::format("{}: {}", abi::__cxa_current_exception_type()->name(), e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    what = t != nullptr ? t->name() : "unknown exception";
  }
  util::WriteStderr(fmt::format("\n[Recovery] {} panic recovered:\n{} {}\n{}\n\n",
                                util::FormatDateTime(util::Now()), util::EscapeControl(c.Method()),
                                util::EscapeControl(c.RequestURI()), util::EscapeControl(what)));
  // The cast is unchecked and relies on ContextImpl being the actual type of every Context passed
  // in.
  static_cast<ContextImpl&>(c).ReplaceWithFailure();
}

}  // namespace server::internal
