// What a page cannot find out by itself about the machine it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nubo {

// True when a listener of this user accepts a TCP connection on 127.0.0.1:port within 2 seconds.
// Another account's listener counts as none (loopback is shared by every account of the
// machine). The connection is closed at once; not a byte is sent or read.
bool check_local_server(std::uint16_t port);

// The names among "claude", "codex", "ollama" (in that order) that "which" finds on this
// process's own search path.
std::vector<std::string> detect_local_llm();

// True when "which" finds a program named "nubo-server" on this process's own search path: the
// companion server installed as a command, which the adopter view then names instead of npx.
bool detect_nubo_server();

}  // namespace nubo
