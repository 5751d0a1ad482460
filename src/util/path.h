// Paths as text: cleaning, joining and the directory part, without asking the file system.
//
//   util::JoinPath(util::GetExeUpPath(), "config.json");  // "/opt/x/config.json"
#pragma once

#include <string>

namespace util {

// Lexically cleaned path: no doubled separators, "." and ".." resolved.
std::string CleanPath(const std::string& path);
// Joins and cleans.
std::string JoinPath(const std::string& a, const std::string& b);
// Every element but the last, cleaned ("." for a bare name or "", "/" for a file directly in "/").
std::string DirName(const std::string& path);

}  // namespace util
