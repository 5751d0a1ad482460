// bench/transfer.sh: unpacks an archive with the agent's own util::Unzip, as an update did before
// it became a transaction; or runs a whole update from its download to the exchange.
//
//   oriq_bench_unzip PACKAGE.zip DEST_DIR
//   oriq_bench_unzip --update PACKAGE_URL APP_DIR    # downloads to APP_DIR.zip, then installs
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "business/client_install.h"
#include "client/httpclient.h"
#include "util/fd.h"
#include "util/unzip.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--update") {
    const std::string appDir = argv[3], package = appDir + ".zip";
    if (util::Status st = client::DownFile(argv[2], package); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
      return 1;
    }
    util::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    business::InstallOutcome o = business::InstallClientPackage(fd.get(), appDir);
    return o.result == business::InstallOutcome::kInstalled ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE.zip DEST_DIR | --update URL APP_DIR\n", argv[0]);
    return 2;
  }
  util::Status st = util::Unzip(argv[1], argv[2]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
