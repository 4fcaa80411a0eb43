// The one strict reader of page-call arguments, for native commands and platform operations alike,
// from the call's JSON object. Any thread; it holds a reference to the arguments it reads.
//
// Pages send arguments as JSON text; how a number is written decides its type here: an integer
// argument accepts only numbers written without fraction or exponent (nlohmann keeps those as
// number_integer / number_unsigned), so 1.0, 1e3 and "5" are refused rather than coerced. The first
// missing or refused argument stops the decoding; later reads return nothing and keep that error,
// the shell's standard argument error, which names the argument and what was called:
//   invalid args `petX` for command `toggle_pet_panel`: expected a signed 32-bit integer, got 1.5
//   invalid args `key` for `store.get`: missing required key key
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nubo {

class ArgReader {
 public:
  // The arguments of the native command `command`.
  ArgReader(std::string_view command, const nlohmann::json& args)
      : ArgReader(Subject{"command `" + std::string(command) + "`"}, args) {}
  // The arguments of the platform operation `service`.`op`.
  ArgReader(std::string_view service, std::string_view op, const nlohmann::json& args)
      : ArgReader(Subject{"`" + std::string(service) + "." + std::string(op) + "`"}, args) {}

  std::optional<std::int32_t> i32(std::string_view key);
  std::optional<std::uint32_t> u32(std::string_view key);
  std::optional<std::uint16_t> u16(std::string_view key);
  std::optional<std::int64_t> i64(std::string_view key);
  std::optional<double> f64(std::string_view key);
  // A pixel value: any finite number in int range, rounded (pages compute physical pixels from
  // logical ones and the device pixel ratio, which is not always whole).
  std::optional<int> pixel(std::string_view key);
  const std::string* str(std::string_view key);
  // Any JSON value, null included; missing is refused.
  const nlohmann::json* any(std::string_view key);
  // The value, or nothing when the key is absent (never an error).
  const nlohmann::json* optional(std::string_view key) const;

  // Refuses `key` for a reason of the caller's own (a range, a format); the first refusal stays.
  void fail(std::string_view key, std::string_view why);

  bool failed() const { return error_.has_value(); }
  // The shell's standard argument error for the first refused argument.
  const std::string& error() const { return *error_; }

 private:
  struct Subject {
    std::string text;  // what the error says was called
  };
  ArgReader(Subject subject, const nlohmann::json& args);
  // The argument's value, or nothing (with the error recorded) when it is missing or an earlier
  // argument already failed.
  const nlohmann::json* find(std::string_view key);
  std::optional<std::int64_t> integer_in(std::string_view key, std::int64_t lo, std::int64_t hi,
                                         std::string_view expected);

  std::string subject_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

}  // namespace nubo
