/*
 * Turns the argument list into either an exit status or nullopt, which leaves the normal start to
 * the caller. run_command_line first works out which option it was given and how many arguments
 * that option uses, and only then runs a job or prints an error with the usage text. Switching
 * autostart on goes from the folder to the program's own path, then to the entry text, and ends
 * with a file renamed into place; switching it off needs only the folder and the file name.
 * Filesystem errors are collected in error codes and turned into a message and status 1.
 */
#include "cli.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "nubo/version.h"

namespace nubo {

namespace {

// Goes to standard output when help is asked for and to standard error after a wrong command line.
// NUBO_APP_ID has to be a string literal macro, because it is joined to its neighbours at compile
// time.
constexpr const char* kUsage =
    "Usage: nubo [--autostart on|off | --version | --help]\n"
    "A translucent jellyfish that floats above your windows and follows your pet's mood; click it\n"
    "for the panel.\n"
    "\n"
    "Options:\n"
    "  (no option)          start the desktop pet\n"
    "  --autostart on|off   start nubo when you log in, or stop doing so (writes or removes\n"
    "                       ~/.config/autostart/" NUBO_APP_ID
    ".desktop and changes nothing else)\n"
    "  --version            print the version and exit\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status:\n"
    "  0  closed by the user, done, or another nubo was already running\n"
    "  1  --autostart could not change its file, or the pet could not start\n"
    "  2  a wrong command line\n";

// The desktop entry's file name: the application identifier, as the installed entry's.
std::filesystem::path autostart_file(const std::filesystem::path& dir) {
  // The suffix is appended, not set with replace_extension, which would cut off the last part of
  // an identifier containing dots.
  return dir / (std::string(NUBO_APP_ID) + ".desktop");
}

// One argument of an Exec key: bare when it holds only harmless characters, otherwise quoted
// with ", `, $ and \ escaped; then the string-level escaping of \ and the field codes' %.
std::string exec_argument(const std::string& path) {
  // An empty path is not bare either, so it would become a pair of quotes. Bytes outside this
  // list, such as spaces or UTF-8 letters, cause quoting but are not escaped themselves.
  const bool bare = !path.empty() && path.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789/._+-") == std::string::npos;
  std::string quoted;
  if (!bare) quoted += '"';
  for (char c : path) {
    if (!bare && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (!bare) quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// Asks the kernel through /proc for the path of the running program, so the way it was typed in
// argv[0] does not matter. Gives an empty path when the link cannot be read.
std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe;
}

int autostart_on(std::ostream& out, std::ostream& err) {
  const auto dir = autostart_dir();
  if (dir.empty()) {
    err << "nubo: neither XDG_CONFIG_HOME nor HOME is set: no autostart folder\n";
    return 1;
  }
  const auto exe = own_executable();
  // The empty path is caught here because autostart_entry would accept it and build an entry with
  // an empty command.
  const std::string entry = exe.empty() ? std::string{} : autostart_entry(exe);
  if (entry.empty()) {
    err << "nubo: cannot name this program's file in a desktop entry\n";
    return 1;
  }
  const auto file = autostart_file(dir);
  std::error_code ec;
  // The return value is no use as a test: it is also false when the folder already exists. Only
  // the error code tells a failure.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err << "nubo: cannot create " << dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  // Written beside its place and renamed over it, so a session starting meanwhile never reads
  // half an entry.
  auto partial = file;
  // Staying in the same folder keeps the rename within one filesystem, where it replaces the old
  // entry in one step. The name no longer ends in .desktop, so a leftover would not count as an
  // entry.
  partial += ".partial";
  {
    std::ofstream f(partial, std::ios::binary | std::ios::trunc);
    f << entry;
    // Closed by hand because buffered data may only fail when flushed. The one check below then
    // covers opening, writing and closing, since the stream keeps its failure state.
    f.close();
    if (!f) {
      std::filesystem::remove(partial, ec);
      err << "nubo: cannot write " << file.string() << "\n";
      return 1;
    }
  }
  std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    err << "nubo: cannot write " << file.string() << ": " << ec.message() << "\n";
    return 1;
  }
  out << "nubo will start when you log in: wrote " << file.string() << "\n";
  return 0;
}

int autostart_off(std::ostream& out, std::ostream& err) {
  const auto dir = autostart_dir();
  if (dir.empty()) {
    err << "nubo: neither XDG_CONFIG_HOME nor HOME is set: no autostart folder\n";
    return 1;
  }
  const auto file = autostart_file(dir);
  std::error_code ec;
  // False means either that there was no such file, with ec clear, or that removal failed, with ec
  // set. Hence the separate check of ec below; a missing file counts as success.
  if (std::filesystem::remove(file, ec)) {
    out << "nubo will no longer start when you log in: removed " << file.string() << "\n";
    return 0;
  }
  if (ec) {
    err << "nubo: cannot remove " << file.string() << ": " << ec.message() << "\n";
    return 1;
  }
  out << "nubo was not set to start when you log in (" << file.string()
      << " does not exist): nothing to do\n";
  return 0;
}

}  // namespace

std::filesystem::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is treated as if the variable were not set, and HOME decides.
  if (config && *config && std::filesystem::path(config).is_absolute())
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::string autostart_entry(const std::filesystem::path& exe) {
  const std::string path = exe.string();
  // A newline would end the Exec line and let the rest of the path be read as further keys. The
  // unsigned type matters: with a signed char, UTF-8 bytes would be negative and be rejected as
  // control characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=nubo\n"
         "Comment=Start the nubo desktop pet when you log in\n"
         "Exec=" +
         exec_argument(path) +
         "\n"
         "Icon=" NUBO_APP_ID
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<int> run_command_line(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  std::string_view value;
  // Stays 0 when the first argument is unknown or --autostart has no value after it. Otherwise
  // argv[used] is the first surplus argument: for "--autostart on extra", argc is 4 and used is 3,
  // so 'extra' is reported.
  int used = 0;  // arguments read, the program's name included
  if (first == "--help" || first == "-h" || first == "--version") {
    used = 2;
  } else if (first == "--autostart" && argc >= 3) {
    value = argv[2];
    used = 3;
  } else if (first.starts_with("--autostart=")) {
    // "--autostart=" gives an empty value, which passes the count check and is refused at the end
    // of the chain below.
    value = first.substr(first.find('=') + 1);
    used = 2;
  }

  // The order of this chain matters: the argument count is settled before any job runs, so a
  // surplus argument stops --autostart before it touches a file.
  if (used == 0 && first == "--autostart") {
    err << "nubo: --autostart takes on or off\n\n";
  } else if (used == 0 || used < argc) {
    err << "nubo: unexpected argument '" << argv[used == 0 ? 1 : used] << "'\n\n";
  } else if (first == "--help" || first == "-h") {
    out << kUsage;
    return 0;
  } else if (first == "--version") {
    out << "nubo " NUBO_VERSION "\n";
    return 0;
  } else if (value == "on") {
    return autostart_on(out, err);
  } else if (value == "off") {
    return autostart_off(out, err);
  } else {
    err << "nubo: --autostart takes on or off, not '" << value << "'\n\n";
  }
  // Reached only from the error branches, as the others have returned.
  err << kUsage;
  return 2;
}

}  // namespace nubo
