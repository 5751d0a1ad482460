// What the fuzz targets share: a scratch directory per process, an agent whose fixed paths, client
// programs, video bridge and operating system are moved into it, and small file helpers.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) { fuzzsupport::IsolateAgent(); return 0; }
//   std::string dir = fuzzsupport::MakeTempDir(fuzzsupport::ScratchDir());
//   ...
//   fuzzsupport::RemoveTree(dir);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzsupport {

// A private directory under $TMPDIR (or /tmp), made on first use and removed at normal exit.
const std::string& ScratchDir();

// A new empty directory below parent; aborts when it cannot be made.
std::string MakeTempDir(const std::string& parent);

// Removes path and everything below it, never following symbolic links. Aborts on failure.
void RemoveTree(const std::string& path);

// Writes data to path (created 0600 or truncated); aborts on failure.
void WriteFile(const std::string& path, std::string_view data);

// Points the installation root, the client path prefix and the video bridge into the scratch
// directory (the bridge to a closed loopback port), reports the host system as "fuzz" (so neither
// the Linux nor the Windows branch of a command runs anything) and sends standard output, where
// the request logger and console lines go, to /dev/null. Nothing is logged to a file: before
// LogInit the logger's lines go to standard error, which scripts/fuzz.sh discards.
void IsolateAgent();

// Reports "fuzz: what: detail" (control characters escaped) where the sanitizers report, then
// aborts, which libFuzzer records as a crash with the input that caused it.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = "");

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzzsupport
