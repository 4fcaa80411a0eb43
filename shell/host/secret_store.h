// Secrets of the pages (the user's service token): kept in the system keyring through the Secret
// Service (libsecret), or, where no Secret Service answers, in a file only the user can read
// (mode 0600) in the application's data folder.
//
// The file only ever holds what was written while the keyring was unreachable: a later access
// with the keyring back moves it over, and the keyring copy is used otherwise. A deletion made
// while the keyring was away is remembered in the file, so an old keyring copy cannot come back.
//
// A keyring lookup that waits on something (an unlock prompt at login, a busy daemon) is given a
// short time: past it, get() throws KeyringNotAnswering, which is not "no such secret", and the
// lookup goes on in the background; later gets of the same key wait on that same lookup instead of
// queueing another one behind it. A keyring that answers with an error makes get() throw
// KeyringRefused: only a keyring that answered without the secret, or none at all (then the file
// holds everything), reads as "no such secret".
//
// Every call may block (D-Bus, prompts, disk): call from a worker thread. Failures throw
// std::runtime_error. Nothing here ever logs or shows a secret value.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace nubo {

// The keyring could not be reached or failed.
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keyring is there but has not answered in time: a lookup waiting past the short wait, or a
// call that timed out on the bus (a prompt nobody answered). Not "no such secret".
class KeyringNotAnswering : public KeyringError {
 public:
  explicit KeyringNotAnswering(const std::string& what = "the keyring did not answer")
      : KeyringError(what) {}
};

// The keyring is there and answered, with an error: a locked collection whose unlock was refused,
// access denied. Not "no such secret" either: the secret may well be in it.
class KeyringRefused : public KeyringError {
 public:
  using KeyringError::KeyringError;
};

// A system keyring. Throws KeyringError when there is none to ask, KeyringNotAnswering and
// KeyringRefused as above.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::optional<std::string> lookup(const std::string& key) = 0;
  virtual void store(const std::string& key, const std::string& value) = 0;
  virtual void clear(const std::string& key) = 0;
};

// The Secret Service through libsecret's synchronous calls; items carry the schema named by the
// application identifier and the secret's key as their attribute "key".
std::unique_ptr<Keyring> make_secret_service_keyring(std::string app_id);

class SecretStore {
 public:
  // `keyring` may be null: then only the file is used. `lookup_wait` bounds how long get() waits
  // for the keyring.
  SecretStore(std::unique_ptr<Keyring> keyring, std::filesystem::path fallback_file,
              std::chrono::milliseconds lookup_wait = std::chrono::seconds(2));

  std::optional<std::string> get(const std::string& key);
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  const std::filesystem::path& fallback_file() const { return file_; }

 private:
  // The keyring when it is worth asking: after a failure it is skipped for a while, so that every
  // call does not wait for a service that is not there.
  Keyring* keyring();
  void keyring_failed(const KeyringError& e);
  // The keyring's answer for `key`, waiting at most lookup_wait_; called with mutex_ held (as
  // `lock`), which is let go while waiting.
  std::optional<std::string> lookup(std::unique_lock<std::mutex>& lock, const std::string& key);
  nlohmann::json read_file();  // the file's object; {} when there is none
  void write_file(const nlohmann::json& entries);

  // Shared with lookups still running in the background.
  std::shared_ptr<Keyring> keyring_;
  std::filesystem::path file_;
  std::chrono::milliseconds lookup_wait_;
  // The keyring lookup of each key still waited for.
  std::map<std::string, std::shared_ptr<std::shared_future<std::optional<std::string>>>> lookups_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point retry_after_{};
  bool warned_ = false;
};

}  // namespace nubo
