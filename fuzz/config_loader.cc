// The configuration loader: the input is config.json. Loader::Load never fails; whatever record
// it gives must encode to a document that loads back into the same record (the settings page
// writes what the loader read).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/config_loader.h"
#include "support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzsupport::ScratchDir() + "/config.json";
  fuzzsupport::WriteFile(path, fuzzsupport::AsText(data, size));

  config::Loader loader;
  loader.FilePath = path;
  std::shared_ptr<const config::Config> cfg = loader.Load();
  if (cfg == nullptr) fuzzsupport::Fail("Load gave no record");

  std::string encoded = util::json::Encode(*cfg);
  config::Config again = config::NewConfig();
  util::Status st = util::json::Decode(encoded, &again);
  if (!st.ok()) fuzzsupport::Fail("loaded record does not round-trip", st.message());
  if (util::json::Encode(again) != encoded) fuzzsupport::Fail("loaded record changed", encoded);
  return 0;
}
