// Whole text files whose failures are the console's business, not the caller's: updateurl.txt
// and clientuser.txt.
//
//   util::WriteTxt(util::JoinPath(util::GetExeUpPath(), "updateurl.txt"), address);
//   std::string address = util::ReadTxt(path);  // "" when it cannot be read
#pragma once

#include <string>
#include <string_view>

namespace util {

// Replaces the file with the whole text, mode 0644, through WriteFileAtomic: a reader sees the old
// text or the new, never part of one. Where the directory refuses the temporary file (EACCES,
// EPERM: the worker in the root directory) but the file itself is writable, the file is truncated
// and written in place instead. A failure is printed as the console line
// "写入失败: <error>"; the caller is not told.
void WriteTxt(const std::string& filename, std::string_view data);

// The whole file as text. On failure prints the console line "读取失败: <error>" and returns
// empty text.
std::string ReadTxt(const std::string& filename);

}  // namespace util
