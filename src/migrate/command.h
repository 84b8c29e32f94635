#pragma once
// The command line entry of the legacy import:
//   moonquill migrate <legacy data file> [-uploads <dir>] [-dry]
// Loads the configuration, prepares the directories, refuses a site that is
// not installed, connects and upgrades the database, runs the import and
// logs its summary on standard error. Returns the process exit status: 0
// after a successful run (dry or real), 1 on usage errors and on every
// failure (nothing of partial statistics is printed then).
#include <functional>

#include "core/error.h"

namespace mq::migrate {

// argv[0] is the program, argv[1] "migrate". `prepareDirs` creates and
// probes the data and upload directories (the service's own start-up step).
int runCommand(int argc, char** argv, const std::function<Status()>& prepareDirs);

}  // namespace mq::migrate
