// Strict decoding of native-command arguments from the call's JSON object.
//
// Pages send arguments as JSON text; how a number is written decides its type here: an integer
// argument accepts only numbers written without fraction or exponent (nlohmann keeps those as
// number_integer / number_unsigned), so 1.0, 1e3 and "5" are refused rather than coerced. The first
// missing or refused argument stops the decoding; later reads return nothing and keep that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nubo {

class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  std::optional<std::int32_t> i32(std::string_view key);
  std::optional<std::uint32_t> u32(std::string_view key);
  std::optional<std::uint16_t> u16(std::string_view key);
  std::optional<double> f64(std::string_view key);

  bool failed() const { return error_.has_value(); }
  // The shell's standard argument error for the first refused argument.
  const std::string& error() const { return *error_; }

 private:
  // The argument's value, or nothing (with the error recorded) when it is missing or an earlier
  // argument already failed.
  const nlohmann::json* find(std::string_view key);
  std::optional<std::int64_t> integer_in(std::string_view key, std::int64_t lo, std::int64_t hi,
                                         std::string_view expected);
  void fail(std::string_view key, std::string_view why);

  std::string command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

}  // namespace nubo
