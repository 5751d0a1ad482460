// bench/transfer.sh: unpacks an archive with the agent's own util::Unzip, as an update does.
//
//   oriq_bench_unzip PACKAGE.zip DEST_DIR
#include <cstdio>

#include "util/unzip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE.zip DEST_DIR\n", argv[0]);
    return 2;
  }
  util::Status st = util::Unzip(argv[1], argv[2]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
