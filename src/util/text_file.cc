#include "util/text_file.h"

#include "util/error.h"
#include "util/files.h"
#include "util/log.h"

namespace util {

void WriteTxt(const std::string& filename, std::string_view data) {
  // Replaced whole, like config.json: a reader (or a crash) never meets half an address.
  Status st = WriteFileAtomic(filename, data, 0644);
  if (!st.ok()) Console("写入失败:", st.message());
}

std::string ReadTxt(const std::string& filename) {
  std::string out;
  Status st = ReadWholeFile(filename, &out);
  if (!st.ok()) {
    Console("读取失败:", st.message());
    return "";
  }
  return out;
}

}  // namespace util
