// Process entry: logging, configuration, then the service run or one control action.
#pragma once

namespace main_pkg {

int Main(int argc, char** argv);

}  // namespace main_pkg
