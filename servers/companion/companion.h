// The companion server of adopter mode: `nubo-server start`.
#pragma once

namespace nubo::companion {

// Parses the sub-command's options (argv[0] is "start"), runs until SIGINT/SIGTERM, and returns
// the process exit status (2 for bad options, 1 when the pet cannot be known or the port is taken).
// The token's characters in argv are overwritten once read, so the process listing stops showing
// it.
int run(int argc, char** argv);

}  // namespace nubo::companion
