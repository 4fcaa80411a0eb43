#include "host/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <libsecret/secret.h>

#include "host/kv_files.h"

namespace nubo {
namespace {

using json = nlohmann::json;

// After the keyring failed, how long to use the file without asking it again.
constexpr std::chrono::seconds kKeyringRetry{60};

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string app_id) : app_id_(std::move(app_id)) {
    schema_.name = app_id_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  std::optional<std::string> lookup(const std::string& key) override {
    GError* error = nullptr;
    gchar* value =
        secret_password_lookup_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
    check(error);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void store(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    const std::string label = app_id_ + ": " + key;
    secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &error, "key", key.c_str(), nullptr);
    check(error);
  }

  void clear(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
    check(error);
  }

 private:
  static void check(GError* error) {
    if (!error) return;
    std::string text = error->message ? error->message : "unknown error";
    // A service that is there but did not reply in time (waiting on a prompt) is not one that is
    // missing: the secret may well be in it.
    const bool timed_out = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    // No Secret Service to ask at all (none on the bus, no bus): the private file holds the
    // secrets then. Anything else came from a keyring that is there, and may hold the secret.
    const bool missing =
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_NETWORK) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
        (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR);
    g_error_free(error);
    if (timed_out) throw KeyringNotAnswering(text);
    if (missing) throw KeyringError(text);
    throw KeyringRefused(text);
  }

  std::string app_id_;
  SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring(std::string app_id) {
  return std::make_unique<SecretServiceKeyring>(std::move(app_id));
}

SecretStore::SecretStore(std::unique_ptr<Keyring> keyring, std::filesystem::path fallback_file,
                         std::chrono::milliseconds lookup_wait)
    : keyring_(std::move(keyring)), file_(std::move(fallback_file)), lookup_wait_(lookup_wait) {}

Keyring* SecretStore::keyring() {
  if (!keyring_ || std::chrono::steady_clock::now() < retry_after_) return nullptr;
  return keyring_.get();
}

void SecretStore::keyring_failed(const KeyringError& e) {
  retry_after_ = std::chrono::steady_clock::now() + kKeyringRetry;
  if (warned_) return;
  warned_ = true;
  std::cerr << "[secret] the Secret Service is unavailable (" << e.what()
            << "); keeping secrets in " << file_.string() << " (readable by this user only)\n";
}

json SecretStore::read_file() {
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return json::object();
    throw std::runtime_error("cannot read " + file_.string() + ": " + std::strerror(errno));
  }
  std::string text;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (st.st_mode & 077)) fchmod(fd, 0600);  // someone widened it: narrow it again
  char buf[8192];
  ssize_t n;
  while (regular && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (!regular) throw std::runtime_error("cannot read " + file_.string() + ": not a regular file");
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) return parsed;
  const auto kept = move_file_aside(file_);
  std::cerr << "[secret] " << file_.string() << " was unreadable; kept it as " << kept.string()
            << "\n";
  return json::object();
}

void SecretStore::write_file(const json& entries) {
  if (entries.empty()) {
    if (unlink(file_.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("cannot remove " + file_.string() + ": " + std::strerror(errno));
    return;
  }
  write_file_atomically(file_, entries.dump(), 0600);
}

std::optional<std::string> SecretStore::get(const std::string& key) {
  std::unique_lock lock(mutex_);
  json entries = read_file();
  if (auto it = entries.find(key); it != entries.end()) {
    // Written (or deleted: null) while the keyring was away; that is the newest word.
    std::optional<std::string> value;
    if (it->is_string()) value = it->get<std::string>();
    if (Keyring* k = keyring()) {
      try {
        if (value)
          k->store(key, *value);
        else
          k->clear(key);
        entries.erase(key);
        write_file(entries);
      } catch (const KeyringError& e) {
        keyring_failed(e);
      }
    }
    return value;
  }
  if (keyring()) {
    try {
      return lookup(lock, key);
    } catch (const KeyringNotAnswering&) {
      throw;  // the caller asks again later; the keyring is not written off
    } catch (const KeyringRefused&) {
      throw;  // there, and it may hold the secret: neither "none" nor written off
    } catch (const KeyringError& e) {
      keyring_failed(e);
    }
  }
  return std::nullopt;
}

std::optional<std::string> SecretStore::lookup(std::unique_lock<std::mutex>& lock,
                                               const std::string& key) {
  auto it = lookups_.find(key);
  if (it == lookups_.end()) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    it = lookups_
             .emplace(key, std::make_shared<std::shared_future<std::optional<std::string>>>(
                               answer->get_future().share()))
             .first;
    // On a thread of its own, so that a lookup stuck on a prompt holds up nothing but itself.
    std::thread([keyring = keyring_, key, answer] {
      try {
        answer->set_value(keyring->lookup(key));
      } catch (...) {
        answer->set_exception(std::current_exception());
      }
    }).detach();
  }
  const auto pending = it->second;
  lock.unlock();
  const bool answered = pending->wait_for(lookup_wait_) == std::future_status::ready;
  lock.lock();
  if (!answered) throw KeyringNotAnswering();
  if (auto now = lookups_.find(key); now != lookups_.end() && now->second == pending)
    lookups_.erase(now);
  return pending->get();
}

void SecretStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  lookups_.erase(key);  // a lookup still running answers for the value before this one
  json entries = read_file();
  if (Keyring* k = keyring()) {
    try {
      k->store(key, value);
      if (entries.erase(key)) write_file(entries);
      return;
    } catch (const KeyringError& e) {
      keyring_failed(e);
    }
  }
  entries[key] = value;
  write_file(entries);
}

void SecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  lookups_.erase(key);  // a lookup still running answers for the value before this one
  json entries = read_file();
  if (Keyring* k = keyring()) {
    try {
      k->clear(key);
      if (entries.erase(key)) write_file(entries);
      return;
    } catch (const KeyringError& e) {
      keyring_failed(e);
    }
  }
  if (keyring_)
    entries[key] = nullptr;  // the keyring may still hold it: remember the deletion
  else
    entries.erase(key);
  write_file(entries);
}

}  // namespace nubo
