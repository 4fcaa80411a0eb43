// nubo-server: one executable, two programs chosen by the first argument.
#include <cstdio>
#include <cstring>
#include <string>

#include "companion/companion.h"
#include "service/service.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  nubo-server service [--port 18790] [--data DIR] [--qr-lifetime SECONDS]\n"
    "      The local pet service: sign-in, pets, chat and the page bundle on 127.0.0.1.\n"
    "  nubo-server start --pet-id ID --token T [--llm ollama|claude|codex] [--port 18789]\n"
    "      The companion server of adopter mode: runs one pet with a local language-model tool.\n"
    "  nubo-server SUBCOMMAND --help\n"
    "      Options of a sub-command.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string sub = argv[1];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Sub-commands see their own name as argv[0].
  if (sub == "service") return nubo::service::run(argc - 1, argv + 1);
  if (sub == "start") return nubo::companion::run(argc - 1, argv + 1);
  std::fprintf(stderr, "nubo-server: unknown sub-command '%s'\n\n%s", sub.c_str(), kUsage);
  return 2;
}
