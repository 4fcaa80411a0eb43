/*
 * Reads typed values out of one JSON object and keeps at most one error text. Each typed getter
 * ends in find(), which yields nothing once error_ is set, so a decoder can read several arguments
 * in a row and ask failed() once at the end. The fixed-width integer getters share integer_in(),
 * and pixel() builds on f64(). Refusals go through fail(), which joins the key, the subject set at
 * construction and the reason.
 */
#include "args.h"

#include <cmath>
#include <limits>

namespace nubo {
namespace {

// A short rendering of the refused value for the error text.
std::string shown(const nlohmann::json& v) {
  // The replace handler substitutes invalid UTF-8; the default one would throw while the error is
  // being written.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t kMax = 60;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

}  // namespace

// An array or a string is refused here, before any key is read, so that error names no key.
ArgReader::ArgReader(Subject subject, const nlohmann::json& args)
    : subject_(std::move(subject.text)), args_(args) {
  // Null stands for "no arguments": each required key then reports itself missing.
  if (!args_.is_object() && !args_.is_null())
    error_ = "invalid args for " + subject_ + ": expected an object";
}

void ArgReader::fail(std::string_view key, std::string_view why) {
  // Later refusals must not overwrite the first, so callers may call this without checking
  // failed().
  if (error_) return;
  error_ = "invalid args `" + std::string(key) + "` for " + subject_ + ": " + std::string(why);
}

// Ignores error_, so it still looks after a refusal. A key that holds null gives a pointer to that
// null, not nullptr.
const nlohmann::json* ArgReader::optional(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const nlohmann::json* ArgReader::any(std::string_view key) { return find(key); }

const std::string* ArgReader::str(std::string_view key) {
  const nlohmann::json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_string()) {
    fail(key, "expected a string, got " + shown(*v));
    return nullptr;
  }
  // Points into the caller's JSON, so it is valid only while that value lives unchanged.
  return v->get_ptr<const std::string*>();
}

const nlohmann::json* ArgReader::find(std::string_view key) {
  if (error_) return nullptr;
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  fail(key, "missing required key " + std::string(key));
  return nullptr;
}

std::optional<std::int64_t> ArgReader::integer_in(std::string_view key, std::int64_t lo,
                                                  std::int64_t hi, std::string_view expected) {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  // number_unsigned holds non-negative integers, possibly above INT64_MAX; number_integer holds
  // negative ones. A number written with a fraction or an exponent is number_float: refused.
  bool in_range = false;
  std::int64_t value = 0;
  // Must come before the signed test: is_number_integer() is true for unsigned values too, and
  // 18446744073709551615 read as signed would turn into -1.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // The bound is checked unsigned, before the cast to signed can wrap; hi >= 0 comes first
    // because a negative hi would cast to a huge limit.
    in_range = hi >= 0 && u <= static_cast<std::uint64_t>(hi) && static_cast<std::int64_t>(u) >= lo;
    value = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    value = v->get<std::int64_t>();
    in_range = value >= lo && value <= hi;
  }
  if (!in_range) {
    fail(key, "expected " + std::string(expected) + ", got " + shown(*v));
    return std::nullopt;
  }
  return value;
}

std::optional<std::int32_t> ArgReader::i32(std::string_view key) {
  auto v = integer_in(key, INT32_MIN, INT32_MAX, "a signed 32-bit integer");
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> ArgReader::u32(std::string_view key) {
  auto v = integer_in(key, 0, UINT32_MAX, "an unsigned 32-bit integer");
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint16_t> ArgReader::u16(std::string_view key) {
  auto v = integer_in(key, 0, UINT16_MAX, "an unsigned 16-bit integer");
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::int64_t> ArgReader::i64(std::string_view key) {
  return integer_in(key, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "an integer");
}

std::optional<int> ArgReader::pixel(std::string_view key) {
  const std::optional<double> v = f64(key);
  if (!v) return std::nullopt;
  // Checked before rounding, so 2147483647.4 is refused although it would round into range.
  if (!std::isfinite(*v) || *v < std::numeric_limits<int>::min() ||
      *v > std::numeric_limits<int>::max()) {
    fail(key, "expected a finite number");
    return std::nullopt;
  }
  // Halves round away from zero: 10.5 gives 11 and -10.5 gives -11.
  return static_cast<int>(std::lround(*v));
}

std::optional<double> ArgReader::f64(std::string_view key) {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    fail(key, "expected a number, got " + shown(*v));
    return std::nullopt;
  }
  return v->get<double>();
}

}  // namespace nubo
