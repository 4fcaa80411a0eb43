#include "private_files.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nubo {

namespace {

int narrow(const char* path, const struct stat* st, int type, FTW*) {
  // FTW_SL: a link, left alone (and never followed: FTW_PHYS).
  if ((type == FTW_F || type == FTW_D || type == FTW_DNR) && st->st_uid == ::geteuid() &&
      (st->st_mode & 077))
    ::chmod(path, st->st_mode & 07700);
  return 0;  // a file that cannot be narrowed does not stop the others
}

mode_t g_session_umask = 022;
bool g_kept_private = false;

}  // namespace

void keep_files_private() {
  g_session_umask = ::umask(077);
  g_kept_private = true;
}

mode_t session_umask() {
  if (g_kept_private) return g_session_umask;
  const mode_t now = ::umask(0);
  ::umask(now);
  return now;
}

bool make_private_folder(const std::string& folder) {
  if (folder.empty()) return false;
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ::nftw(folder.c_str(), narrow, 16, FTW_PHYS);
  return true;
}

}  // namespace nubo
