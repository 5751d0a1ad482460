// The monitor's reading of the worker's records (monitor::DecodeRequest). The first byte of an
// input is the number of descriptors that came with the record (taken modulo 4), the rest is the
// record. A record that is taken must be the one spelling of its fields (nothing else decodes to
// the same request), and what it decodes to must hold the bounds the handlers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "monitor/request.h"
#include "support.h"
#include "util/monitor_record.h"

namespace {

void checkPair(const monitor::AddressPair& p) {
  for (int port : {p.peerPort, p.localPort}) {
    if (port < 1 || port > 65535) fuzzsupport::Fail("port out of range", std::to_string(port));
  }
  for (const std::string& ip : {p.peerIp, p.localIp}) {
    if (ip.empty() || ip.size() > 64) fuzzsupport::Fail("address out of bounds", ip);
  }
}

void checkText(const std::string& s, size_t limit) {
  if (s.size() > limit || s.find('\0') != std::string::npos) {
    fuzzsupport::Fail("text out of bounds", s.substr(0, 64));
  }
}

bool plainSteps(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string step = name.substr(start, end == std::string::npos ? end : end - start);
    if (step.empty() || step == "." || step == ".." || step.size() > 255) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t fds = data[0] % 4;
  std::string_view record = fuzzsupport::AsText(data + 1, size - 1);
  util::StatusOr<monitor::Request> r = monitor::DecodeRequest(record, fds);
  if (!r.ok()) return 0;
  util::StatusOr<util::monitor_link::Record> raw = util::monitor_link::DecodeRecord(record);
  if (!raw.ok()) fuzzsupport::Fail("a request from a record that does not decode");
  util::StatusOr<std::string> again = util::monitor_link::EncodeRecord(raw->verb, raw->fields);
  if (!again.ok() || *again != record) fuzzsupport::Fail("took a second spelling of a record");
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if (fds != (std::is_same_v<T, monitor::InstallUpdate> ? 1u : 0u)) {
          fuzzsupport::Fail("took a wrong number of descriptors");
        }
        if constexpr (std::is_same_v<T, monitor::StartProgram>) {
          checkPair(q.connection);
          if (q.args.size() > 32) fuzzsupport::Fail("too many arguments");
          for (const std::string& a : q.args) checkText(a, 8 * 1024);
        } else if constexpr (std::is_same_v<T, monitor::PeerOwnerQuery>) {
          checkPair(q.connection);
        } else if constexpr (std::is_same_v<T, monitor::CheckAdmin> ||
                             std::is_same_v<T, monitor::SaveConfig>) {
          checkText(q.user, 256);
          checkText(q.password, 512);
        } else if constexpr (std::is_same_v<T, monitor::InstallUpdate>) {
          checkText(q.signature, 4096);
        } else if constexpr (std::is_same_v<T, monitor::ClientLogs>) {
          // A name stays below the log directory: plain steps joined by "/", none empty, "." or
          // "..", none over a file name's length; only a list may name nothing.
          checkText(q.name, 64 * 256);
          if (q.name.empty() ? q.operation != monitor::LogOperation::kList : !plainSteps(q.name)) {
            fuzzsupport::Fail("took a name that leaves the log directory", q.name);
          }
        }
      },
      *r);
  return 0;
}
