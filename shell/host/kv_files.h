// The pages' key-value files: named JSON-object files in the application's data folder (the
// device identity lives in "device.json" under "device_id"). Changes stay in memory until the
// page saves the file; a save replaces the file atomically, so a crash leaves either the old or
// the new content. A file that is not a JSON object is moved aside, never overwritten, and the
// file starts empty.
//
// Thread-safe; every operation may touch the disk, so callers keep it off the UI thread.
// Failures throw std::runtime_error with a text fit to show to the page.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nubo {

// Why `name` cannot name a key-value file, or nothing when it can: a plain file name of letters,
// digits, '.', '_' and '-' that does not start with a dot (so it can be neither "." nor "..", nor
// one of the hidden files the program keeps beside them).
std::optional<std::string> kv_file_name_problem(std::string_view name);

// Replaces `path` with `content`: written to a new temporary file in the same folder (created
// exclusively with `mode`), flushed to disk, then renamed over the old file. Creates the folder
// (mode 0700) when missing. Throws std::runtime_error; the old file is untouched on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode);

// Renames an unreadable file to "<name>.corrupt-<UTC time>" (never replacing an earlier one) and
// returns the new path. Throws std::runtime_error when it cannot.
std::filesystem::path move_file_aside(const std::filesystem::path& path);

class KvFiles {
 public:
  explicit KvFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Reads the file unless it is already in memory. A missing file is an empty one.
  void load(std::string_view name);
  // The value under `key`, or null when there is none. Every access loads the file first.
  nlohmann::json get(std::string_view name, const std::string& key);
  void set(std::string_view name, const std::string& key, nlohmann::json value);
  bool has(std::string_view name, const std::string& key);
  // True when there was a value.
  bool remove(std::string_view name, const std::string& key);
  std::vector<std::string> keys(std::string_view name);
  // Writes the file from memory.
  void save(std::string_view name);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  nlohmann::json& loaded(std::string_view name);  // with mutex_ held

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> stores_;
};

}  // namespace nubo
