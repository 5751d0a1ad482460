#include "util/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"

namespace util {

void WriteTxt(const std::string& filename, std::string_view data) {
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Console("写入失败:", PathErrorText("open", filename, errno));
    return;
  }
  int err = WriteAll(fd, data);
  int closed = ::close(fd);
  if (err != 0) {
    Console("写入失败:", PathErrorText("write", filename, err));
  } else if (closed != 0) {
    Console("写入失败:", PathErrorText("close", filename, errno));
  }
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
