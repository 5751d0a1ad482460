// Process entry helpers: the service record and the dispatch between running the service and
// performing one command-line control action.
//
//   main_pkg::svcName = "oriqsteward";
//   ...  // logging and configuration set up
//   main_pkg::StartSvc({argv + 1, argv + argc});  // returns only after a control action
#pragma once

#include <string>
#include <vector>

#include "main/service.h"

namespace main_pkg {

// The service's name; set by main before anything is logged.
extern std::string svcName;

// The record the service is created with: svcName, display name and description "Oriqsteward",
// and on Linux the one dependency line "After=network.target".
ServiceConfig ServiceRecord();

// args are the command-line arguments after the program name; only the first counts. Without one
// the service runs until it is stopped, which ends the process. "uninstall" stops and removes the
// service; any other word goes to Control. Failures end the process with status 1.
void StartSvc(const std::vector<std::string>& args);

}  // namespace main_pkg
