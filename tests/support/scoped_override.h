// Test overrides that undo themselves. A test that sets a seam (util::Set...ForTesting and the
// other Set...ForTesting hooks) or an environment variable holds one of these guards instead of
// resetting by hand at the end of its body: a failed ASSERT returns early, and a hand reset after
// it would be skipped and leave the override in place for every later test of the binary.
//
//   testsupport::ScopedOverride os(util::SetOsNameForTesting, "windows");  // nullopt after
//   os.Set("darwin");                                                  // for the rest of scope
//   testsupport::ScopedOverride app(config::SetAppConfigForTesting, cfg, config::NewConfig());
//   testsupport::ScopedOverride state(status::ResetForTesting);       // reset now and after
//   testsupport::ScopedEnv path("PATH", standIns.Path());             // old value afterwards
//
// The setters stay the seams' API; a guard only pairs each one with its undo.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace testsupport {

// Calls set(value) now and set(restore) when the scope ends. restore defaults to Arg{}: nullopt,
// an empty function or nullptr, which every seam takes as "back to the production default".
template <typename Arg>
class ScopedOverride {
 public:
  using Setter = void (*)(Arg);

  ScopedOverride(Setter set, std::type_identity_t<Arg> value,
                 std::type_identity_t<Arg> restore = Arg{})
      : set_(set), restore_(std::move(restore)) {
    set_(std::move(value));
  }
  ~ScopedOverride() { set_(std::move(restore_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // Changes the override; the restore value stays what the guard was made with.
  void Set(std::type_identity_t<Arg> value) { set_(std::move(value)); }

 private:
  Setter set_;
  Arg restore_;
};

// A seam undone by a reset call: resets now, so the test starts clean, and again at the end.
template <>
class ScopedOverride<void> {
 public:
  explicit ScopedOverride(void (*reset)()) : reset_(reset) { reset_(); }
  ~ScopedOverride() { reset_(); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  void (*reset_)();
};

ScopedOverride(void (*)())->ScopedOverride<void>;

// Gives an environment variable a value (or removes it) for the scope, then puts back what it was,
// absent included. Time zone changes take effect at once: tzset() runs after each change.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) { Set(value); }
  ~ScopedEnv() {
    if (old_) {
      Set(*old_);
    } else {
      Unset();
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& value) {
    ::setenv(name_.c_str(), value.c_str(), 1);
    ::tzset();
  }
  void Unset() {
    ::unsetenv(name_.c_str());
    ::tzset();
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
