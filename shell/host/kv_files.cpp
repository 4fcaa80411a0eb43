/*
 * Keeps named JSON objects in memory and moves them to and from files in one folder. Each KvFiles
 * operation takes the mutex and goes through loaded(), which checks the name and reads the file on
 * first use; save() then writes the object back through write_file_atomically. The free functions
 * at the top do the file work and report failures by throwing.
 */
#include "host/kv_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace nubo {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

// Closes the descriptor on every way out, exceptions included; a failed open leaves a negative
// value, which is skipped. Do not copy one, as both copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Creates missing parents first: with only "a" present, "a/b/c" makes "a/b" and then "a/b/c".
// Folders that already exist keep their mode.
void make_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  make_private_dir(dir.parent_path());
  // EEXIST is accepted because another thread or process may create the folder after the check
  // above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create folder " + dir.string() + ": " + errno_text(errno));
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> read_file(const fs::path& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("cannot read " + path.string() + ": " + errno_text(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path.string() + ": " + errno_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

fs::path move_file_aside(const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + utc_stamp();
  fs::path target = base;
  // symlink_status does not follow links, so a dangling link also counts as taken. The check is
  // needed because rename silently replaces an existing target.
  for (int i = 1; fs::exists(fs::symlink_status(target)); ++i)
    target = base + "-" + std::to_string(i);
  if (rename(path.c_str(), target.c_str()) != 0)
    throw std::runtime_error("cannot move the unreadable " + path.string() +
                             " aside: " + errno_text(errno));
  return target;
}

std::optional<std::string> kv_file_name_problem(std::string_view name) {
  const std::string shown = "invalid store name \"" + std::string(name) + "\": ";
  if (name.empty()) return shown + "it is empty";
  // A name of 200 characters stays within the usual 255-byte limit even after move_file_aside adds
  // its 25 (".corrupt-" and a 16-character time).
  if (name.size() > 200) return shown + "it is longer than 200 characters";
  if (name.front() == '.') return shown + "it may not start with a dot";
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return shown + "only letters, digits, '.', '_' and '-' are allowed";
  }
  return std::nullopt;
}

void write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path.parent_path();
  make_private_dir(dir);
  // Same folder, so the rename stays within one file system. The process id and counter keep
  // concurrent writers apart, and the leading dot keeps the name from being a valid store name.
  const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(getpid()) +
                               "-" + std::to_string(counter++));
  // Takes the error number as an argument because unlink may change errno.
  auto fail = [&](const std::string& step, int err) {
    unlink(temp.c_str());
    throw std::runtime_error("cannot save " + path.string() + " (" + step +
                             "): " + errno_text(err));
  };
  {
    Fd f{open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
    // Does not go through fail(): with O_EXCL an existing file belongs to someone else and must
    // not be unlinked.
    if (f.fd < 0)
      throw std::runtime_error("cannot save " + path.string() + ": " + errno_text(errno));
    if (fchmod(f.fd, mode) != 0) fail("chmod", errno);  // the umask may have narrowed it oddly
    for (size_t off = 0; off < content.size();) {
      ssize_t n = write(f.fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("write", errno);
      // write may take only part of the data, so the loop goes on from where it stopped.
      off += static_cast<size_t>(n);
    }
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (fsync(f.fd) != 0) fail("fsync", errno);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) fail("rename", errno);
  // Make the rename itself durable.
  Fd d{open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Failure is ignored here, since the new content is already in place.
  if (d.fd >= 0) fsync(d.fd);
}

// The reference points into stores_, so it may be used only while the lock is held. If anything
// throws, no entry is added and the next call tries again.
nlohmann::json& KvFiles::loaded(std::string_view name) {
  if (auto problem = kv_file_name_problem(name)) throw std::runtime_error(*problem);
  auto it = stores_.find(name);
  if (it != stores_.end()) return it->second;

  const fs::path path = dir_ / std::string(name);
  nlohmann::json data = nlohmann::json::object();
  if (std::optional<std::string> text = read_file(path)) {
    // Broken or empty text gives a discarded value, which is not an object and so takes the same
    // path as valid JSON such as "[1, 2]".
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      data = std::move(parsed);
    } else {
      const fs::path kept = move_file_aside(path);
      std::cerr << "[store] " << path.string() << " did not hold a JSON object; kept it as "
                << kept.string() << " and started empty\n";
    }
  }
  return stores_.emplace(std::string(name), std::move(data)).first->second;
}

void KvFiles::load(std::string_view name) {
  std::lock_guard lock(mutex_);
  loaded(name);
}

nlohmann::json KvFiles::get(std::string_view name, const std::string& key) {
  std::lock_guard lock(mutex_);
  const nlohmann::json& store = loaded(name);
  auto it = store.find(key);
  return it == store.end() ? nlohmann::json() : *it;
}

void KvFiles::set(std::string_view name, const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  loaded(name)[key] = std::move(value);
}

bool KvFiles::has(std::string_view name, const std::string& key) {
  std::lock_guard lock(mutex_);
  return loaded(name).contains(key);
}

bool KvFiles::remove(std::string_view name, const std::string& key) {
  std::lock_guard lock(mutex_);
  return loaded(name).erase(key) > 0;
}

std::vector<std::string> KvFiles::keys(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : loaded(name).items()) out.push_back(item.key());
  return out;
}

void KvFiles::save(std::string_view name) {
  // Held through the write so that two saves of one store land in the order they were asked.
  std::lock_guard lock(mutex_);
  // Invalid UTF-8 in a value is written as the replacement character; the default handler would
  // throw and block the save.
  const std::string text =
      loaded(name).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  write_file_atomically(dir_ / std::string(name), text, 0600);
}

}  // namespace nubo
