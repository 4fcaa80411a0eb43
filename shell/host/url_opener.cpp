#include "host/url_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "private_files.h"

extern char** environ;

namespace nubo {
namespace {

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

BrowserUrl check_browser_url(std::string_view text) {
  const std::string shown = "refused to open \"" + std::string(text) + "\": ";
  if (text.size() > 32768)
    return {std::nullopt, "refused to open a URL longer than 32768 characters"};
  std::string owned(text);
  if (owned.find('\0') != std::string::npos)
    return {std::nullopt, shown + "it contains a NUL byte"};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return {std::nullopt, "out of memory"};
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return {std::nullopt, shown + "not a valid absolute URL (" + curl_url_strerror(rc) + ")"};
  const std::string scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https")
    return {std::nullopt, shown + "only http and https URLs are opened"};
  if (part(u.get(), CURLUPART_HOST).value_or("").empty())
    return {std::nullopt, shown + "it names no host"};
  std::optional<std::string> url = part(u.get(), CURLUPART_URL);
  // Starts with the scheme, so it cannot pass for an option of the opener; checked all the same.
  if (!url || url->empty() || url->front() == '-')
    return {std::nullopt, shown + "not a usable URL"};
  return {std::move(url), {}};
}

void UrlOpener::open(std::string_view text) const {
  BrowserUrl checked = check_browser_url(text);
  if (!checked.url) throw std::runtime_error(checked.refusal);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attr);
  // The child starts with a clean signal state, whatever the calling thread had blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = program_;
  char* argv[] = {program.data(), checked.url->data(), nullptr};
  pid_t pid = -1;
  // The browser the opener may start keeps the session's umask, not the program's private one.
  // The umask is the process's, so it is the session's only while the child is made (a clone
  // that has exec'd when posix_spawnp returns); anything another thread creates meanwhile still
  // lands in the private data folder.
  const mode_t mine = ::umask(session_umask());
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::umask(mine);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program_ + ": " + std::strerror(rc));

  // Reap it whenever it ends, so no zombie is left; nobody waits for the answer.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
}

}  // namespace nubo
