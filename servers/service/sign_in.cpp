// Signing in, the service's half: the attempts a client opens (a QR code to scan, a Google page to
// visit), the confirmation pages that finish them in the user's browser, and the polls that hand
// the client its token. Attempts live in the store, so any instance may answer any step.
#include <algorithm>
#include <cctype>

#include "common/sha256.h"
#include "service/pet_service.h"
#include "service/qr_png.h"

namespace nubo::service {

using common::sha256_hex;

namespace {

using mcp::CallContext;
using mcp::ToolRefusal;
using mcp::ToolResult;
using pet::text_arg;
using pet::text_schema;

// A client counts a code's lifetime down from when the answer reaches it, polls every couple of
// seconds and makes a fresh code when its count ends. The code stays good a little past the
// lifetime it was given, so a poll landing near the end never hears "expired" before the
// client's own replacement.
constexpr int64_t kQrGraceMs = 10'000;
constexpr int64_t kForgetEveryMs = 5'000;

const char* const kQrExpiredText = "二维码已过期，请重试。";
const char* const kGoogleExpiredText = "Google 登录已过期，请重试。";

// A sign-in attempt is stored under a digest of its id, and its token sealed with a key stream
// drawn from the id: whoever reads the database learns neither, the poller who knows the id
// gets the token back. Tokens are hex digits; sealing adds the stream's digits modulo 16.
std::string attempt_key(LoginKind kind, const std::string& id) {
  return sha256_hex((kind == LoginKind::kQr ? "qr:" : "google:") + id);
}

std::string seal(LoginKind kind, const std::string& id, const std::string& token, int sign) {
  const std::string prefix = kind == LoginKind::kQr ? "seal:qr:" : "seal:google:";
  std::string stream;
  for (int block = 0; stream.size() < token.size(); ++block)
    stream += sha256_hex(prefix + std::to_string(block) + ":" + id);
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(token.size(), '0');
  for (size_t i = 0; i < token.size(); ++i)
    out[i] = "0123456789abcdef"[((value(token[i]) + sign * value(stream[i])) % 16 + 16) % 16];
  return out;
}

}  // namespace

void PetService::forget_old_attempts(int64_t now) {
  // Finished or not, an attempt is kept a minute past its end so late polls still get an answer.
  // Ends are checked on every read, so the sweep (a write) runs at most every few seconds rather
  // than on every poll.
  int64_t last = last_forget_ms_.load();
  if (now - last < kForgetEveryMs || !last_forget_ms_.compare_exchange_strong(last, now)) return;
  store_.forget_attempts(now - 60'000);
}

json PetService::poll(LoginKind kind, const std::string& id) {
  const char* expired_text = kind == LoginKind::kQr ? kQrExpiredText : kGoogleExpiredText;
  const int64_t now = now_ms();
  forget_old_attempts(now);
  auto attempt = store_.attempt(attempt_key(kind, id));
  if (!attempt) return {{"status", "expired"}, {"message", expired_text}};
  if (!attempt->account) {
    if (now >= attempt->expires_ms) return {{"status", "expired"}, {"message", expired_text}};
    return {{"status", "waiting"}};
  }
  const std::optional<int64_t> account = attempt->account;
  const std::string token = seal(kind, id, attempt->sealed_token, -1);
  std::vector<Pet> pets = store_.pets_of(*account);
  json out = {{"token", token}};
  if (auto a = store_.account(*account)) out["account"] = {{"id", a->id}, {"name", a->name}};
  if (pets.empty()) {
    out["status"] = "empty";
    out["pets"] = json::array();
    out["adoptable_pets"] = json::array();
    for (const auto& p : store_.adoptable()) out["adoptable_pets"].push_back(pet_record(p));
  } else {
    out["status"] = "ok";
    out["pets"] = json::array();
    for (const auto& p : pets) out["pets"].push_back(pet_record(p));
  }
  return out;
}

LoginPageView PetService::login_page(LoginKind kind, const std::string& attempt_id) {
  LoginPageView view;
  auto attempt = store_.attempt(attempt_key(kind, attempt_id));
  if (!attempt) return view;
  if (attempt->account) {
    view.state = LoginPageView::State::kDone;
    return view;
  }
  if (now_ms() >= attempt->expires_ms) {
    view.state = LoginPageView::State::kExpired;
    return view;
  }
  view.state = LoginPageView::State::kOpen;
  view.nonce = attempt->nonce;
  view.accounts = store_.accounts();
  return view;
}

std::optional<std::string> PetService::confirm_login(LoginKind kind, const std::string& attempt_id,
                                                     const std::string& nonce,
                                                     const std::string& choice) {
  const std::string key = attempt_key(kind, attempt_id);
  {
    auto attempt = store_.attempt(key);
    if (!attempt || attempt->account || now_ms() >= attempt->expires_ms) return std::nullopt;
    if (nonce.empty() || nonce != attempt->nonce)
      throw std::invalid_argument("页面已失效，请刷新后重试。");
  }

  int64_t account = 0;
  if (choice == "new_empty" || choice == "new_one" || choice == "new_two") {
    account = store_.create_account(choice == "new_empty" ? 0 : choice == "new_one" ? 1 : 2);
  } else if (choice.rfind("account:", 0) == 0) {
    const std::string digits = choice.substr(8);
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), ::isdigit))
      throw std::invalid_argument("未知的账号。");
    auto a = store_.account(std::stoll(digits));
    if (!a) throw std::invalid_argument("未知的账号。");
    account = a->id;
  } else {
    throw std::invalid_argument("未知的选项。");
  }

  // The token is stored as its digest, and sealed for the polls of this attempt.
  const std::string token = mcp::random_hex(32);
  store_.add_token(account, sha256_hex(token));
  if (!store_.finish_attempt(key, account, seal(kind, attempt_id, token, +1), now_ms()))
    return std::nullopt;  // someone else finished it first
  auto a = store_.account(account);
  return "登录成功：" + (a ? a->name : std::string("新账号")) + "。可以回到桌宠了。";
}

std::optional<std::string> PetService::qr_image(const std::string& scene_id) {
  auto attempt = store_.attempt(attempt_key(LoginKind::kQr, scene_id));
  if (!attempt || now_ms() >= attempt->expires_ms) return std::nullopt;
  const std::string base = base_url();
  auto qr = qr_encode(base + "/login/confirm?scene=" + scene_id);
  if (!qr) return std::nullopt;
  return qr_png(*qr);
}

void PetService::register_sign_in_tools() {
  mcp_.add_tool({"auth_qr_create",
                 "开始微信扫码登录：返回二维码图片地址、scene_id 和有效秒数。",
                 {{"type", "object"}, {"properties", json::object()}},
                 [this](const json&, CallContext&) {
                   const std::string scene = mcp::random_hex(16);
                   const int64_t now = now_ms();
                   forget_old_attempts(now);
                   store_.open_attempt(attempt_key(LoginKind::kQr, scene), mcp::random_hex(16),
                                       now + opt_.qr_lifetime_s * 1000LL + kQrGraceMs);
                   const std::string base = base_url();
                   return ToolResult::json_text({{"qr_image_url", base + "/qr/" + scene + ".png"},
                                                 {"scene_id", scene},
                                                 {"expires_in", opt_.qr_lifetime_s}});
                 }});

  mcp_.add_tool(
      {"auth_qr_poll",
       "查询扫码登录的结果：waiting、ok（附 token 和宠物）、empty（附可领养的宠物）或 expired。",
       {{"type", "object"},
        {"properties", {{"scene_id", text_schema("auth_qr_create 给出的 scene_id")}}},
        {"required", {"scene_id"}}},
       [this](const json& args, CallContext&) {
         return ToolResult::json_text(poll(LoginKind::kQr, text_arg(args, "scene_id")));
       }});

  mcp_.add_tool(
      {"auth_google_start",
       "开始 Google 登录：返回要在浏览器打开的登录页地址。",
       {{"type", "object"},
        {"properties", {{"session_id", text_schema("客户端为这次登录生成的随机编号")}}},
        {"required", {"session_id"}}},
       [this](const json& args, CallContext&) {
         const std::string sid = text_arg(args, "session_id");
         const bool ok_chars = std::all_of(sid.begin(), sid.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
         if (sid.empty() || sid.size() > 128 || !ok_chars)
           throw ToolRefusal("session_id 无效：只能包含字母、数字、- 和 _。");
         const int64_t now = now_ms();
         forget_old_attempts(now);
         store_.open_attempt(attempt_key(LoginKind::kGoogle, sid), mcp::random_hex(16),
                             now + opt_.google_lifetime_s * 1000LL);
         const std::string base = base_url();
         return ToolResult::json_text({{"auth_url", base + "/login/google?session=" + sid}});
       }});

  mcp_.add_tool(
      {"auth_google_poll",
       "查询 Google 登录的结果，与 auth_qr_poll 相同。",
       {{"type", "object"},
        {"properties", {{"session_id", text_schema("auth_google_start 用过的 session_id")}}},
        {"required", {"session_id"}}},
       [this](const json& args, CallContext&) {
         return ToolResult::json_text(poll(LoginKind::kGoogle, text_arg(args, "session_id")));
       }});
}

}  // namespace nubo::service
