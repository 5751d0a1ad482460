// What the monitor's install request relies on beyond its handler: the one judgement of a
// package's signature under the configured key (the worker makes it too, before it downloads, so
// a refused package is never fetched), the wire form of an install's outcome, and the clean-up
// of an install a kill interrupted.
//
//   monitor::SignatureCheck s = monitor::CheckUpdateSignature(cfg.UpdateKey, signature);
//   if (s.refused) refuse(s.refused->kind, s.refused->detail);  // log, record, stop
//   if (s.key) verify(*s.key);                                   // no key set: nothing to check
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "monitor/client_install.h"
#include "status/outcomes.h"
#include "util/signature.h"

namespace monitor {

// With keyText blank: neither (no check). Otherwise the key, or the refusal: the signature
// outcome's kind and the line to log (a key that does not parse, no signature, or one that is
// not the base64 of 64 bytes).
struct SignatureCheck {
  std::optional<util::Ed25519Key> key;
  std::optional<status::Outcome> refused;
};
SignatureCheck CheckUpdateSignature(const std::string& keyText, const std::string& signature);

// The fields of an install's reply: "installed", "waiting" or "failed"; the shown outcome's kind
// as its number and its detail; "verified" when a key vouched for the package, else "". A
// refused signature comes back as kRefused, the message the logged line, fields the signature
// outcome's kind and "".
std::vector<std::string> InstallReplyFields(const InstallOutcome& outcome, bool verified);
// The outcome those fields say; kInvalid for fields no install reply has.
util::StatusOr<InstallOutcome> InstallOutcomeOf(const std::vector<std::string>& fields,
                                                bool* verified);

// RemoveLeftoverStaging for the client's own application directory: the monitor calls it as it
// starts, before any worker can look at the client.
void RemoveLeftoverClientStaging();

}  // namespace monitor
