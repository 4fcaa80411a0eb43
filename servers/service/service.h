// The local pet service: `nubo-server service`.
#pragma once

namespace nubo::service {

// Parses the sub-command's options (argv[0] is "service"), runs until SIGINT/SIGTERM, and returns
// the process exit status (2 for bad options).
int run(int argc, char** argv);

}  // namespace nubo::service
