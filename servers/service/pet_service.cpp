#include "service/pet_service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "common/sha256.h"
#include "llm/llm.h"
#include "service/qr_png.h"

namespace nubo::service {

using common::sha256_hex;

namespace {

using mcp::CallContext;
using mcp::ToolResult;

constexpr int kHistoryLines = 20;
// A client counts a code's lifetime down from when the answer reaches it, polls every couple of
// seconds and makes a fresh code when its count ends. The code stays good a little past the
// lifetime it was given, so a poll landing near the end never hears "expired" before the
// client's own replacement.
constexpr int64_t kQrGraceMs = 10'000;
constexpr int64_t kForgetEveryMs = 5'000;

const char* const kQrExpiredText = "二维码已过期，请重试。";
const char* const kGoogleExpiredText = "Google 登录已过期，请重试。";

using pet::kMaxIdLength;
using pet::Refusal;
using pet::text_arg;
using pet::text_schema;
using pet::trim;

// Pet ids are integers; a client that keeps them as text may send the digits.
int64_t pet_id_arg(const json& args) {
  const json& v = args.contains("pet_id") ? args["pet_id"] : json();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (!s.empty() && s.size() <= 18 &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  throw Refusal("pet_id 无效：应为宠物的编号。");
}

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

json pet_id_schema() {
  return {{"type", json::array({"integer", "string"})}, {"description", "宠物编号"}};
}

}  // namespace

PetService::PetService(Store& store, mcp::Server& mcp, ServiceOptions options)
    : store_(store),
      mcp_(mcp),
      opt_(std::move(options)),
      tools_(mcp, *this, pet::Options{opt_.poke_effect_ms, opt_.local_hour}) {
  register_tools();
  // Changes made by other instances of a shared service reach this one's subscribers too. The
  // store may call after this service is gone: the callback holds the switch, not the service.
  follow_->on = true;
  store_.follow_changes([follow = follow_, this](int64_t pet) {
    std::lock_guard lock(follow->mu);
    if (!follow->on) return;
    if (pet == kAnyPet)
      mcp_.resource_updated(pet::kStateUri,
                            [](mcp::Session& s) { return !s.get("pet_id").is_null(); });
    else
      tools_.changed(pet);
    // It may be a poke: this instance's life loop ends it too, should the other one die first.
    life_cv_.notify_all();
  });
  life_ = std::thread([this] { life_loop(); });
}

PetService::~PetService() { stop(); }

void PetService::stop() {
  {
    std::lock_guard lock(follow_->mu);
    follow_->on = false;
  }
  {
    std::lock_guard lock(life_mu_);
    stopping_ = true;
  }
  life_cv_.notify_all();
  if (life_.joinable()) life_.join();
}

void PetService::set_base_url(const std::string& url) {
  std::lock_guard lock(base_mu_);
  opt_.base_url = url;
}

// --- state -----------------------------------------------------------------------------------

json PetService::pet_record(const Pet& pet) {
  return {{"id", pet.id}, {"name", pet.name}, {"appearance", pet.appearance}};
}

void PetService::life_loop() {
  std::unique_lock lock(life_mu_);
  while (!stopping_) {
    lock.unlock();
    std::vector<int64_t> changed;
    std::optional<int64_t> next;
    try {
      changed = store_.end_effects(now_ms());
      next = store_.next_effect_end();
    } catch (const std::exception&) {
      next = now_ms() + 1000;  // a busy database: try again soon
    }
    for (int64_t id : changed) tools_.changed(id);
    lock.lock();
    if (stopping_) break;
    auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
    if (next) deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(*next));
    life_cv_.wait_until(lock, deadline);
  }
}

// --- sign-in ---------------------------------------------------------------------------------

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
  std::string base;
  {
    std::lock_guard lock(base_mu_);
    base = opt_.base_url;
  }
  auto qr = qr_encode(base + "/login/confirm?scene=" + scene_id);
  if (!qr) return std::nullopt;
  return qr_png(*qr);
}

// --- tools -----------------------------------------------------------------------------------

void PetService::register_tools() {
  auto account_of = [this](const json& args) { return this->account_of(text_arg(args, "token")); };
  // The pet named by pet_id, owned by the token's account, or a refusal.
  auto owned_pet = [this](const json& args) {
    const pet::Caller caller = authorize(text_arg(args, "token"), args.value("pet_id", json()));
    return std::pair{caller.account, *store_.pet(caller.pet.get<int64_t>())};
  };

  mcp_.add_tool({"auth_qr_create",
                 "开始微信扫码登录：返回二维码图片地址、scene_id 和有效秒数。",
                 {{"type", "object"}, {"properties", json::object()}},
                 [this](const json&, CallContext&) {
                   const std::string scene = mcp::random_hex(16);
                   const int64_t now = now_ms();
                   forget_old_attempts(now);
                   store_.open_attempt(attempt_key(LoginKind::kQr, scene), mcp::random_hex(16),
                                       now + opt_.qr_lifetime_s * 1000LL + kQrGraceMs);
                   std::string base;
                   {
                     std::lock_guard lock(base_mu_);
                     base = opt_.base_url;
                   }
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
           throw Refusal("session_id 无效：只能包含字母、数字、- 和 _。");
         const int64_t now = now_ms();
         forget_old_attempts(now);
         store_.open_attempt(attempt_key(LoginKind::kGoogle, sid), mcp::random_hex(16),
                             now + opt_.google_lifetime_s * 1000LL);
         std::string base;
         {
           std::lock_guard lock(base_mu_);
           base = opt_.base_url;
         }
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

  auto device_arg = [](const json& args) {
    const std::string device = trim(text_arg(args, "device_id"));
    if (device.empty() || device.size() > kMaxIdLength) throw Refusal("device_id 无效。");
    return device;
  };

  const json select_schema = {{"type", "object"},
                              {"properties",
                               {{"token", text_schema("登录得到的 token")},
                                {"pet_id", pet_id_schema()},
                                {"device_id", text_schema("这台设备的编号")}}},
                              {"required", {"token", "pet_id", "device_id"}}};

  mcp_.add_tool({"pet_select", "选择账号里的一只宠物，让它住到这台设备的桌面上。", select_schema,
                 [this, owned_pet, device_arg](const json& args, CallContext&) {
                   auto [account, pet] = owned_pet(args);
                   store_.record_device(account, pet.id, device_arg(args));
                   return ToolResult::json_text({{"ok", true}, {"pet", pet_record(pet)}});
                 }});

  mcp_.add_tool(
      {"pet_adopt", "领养一只可领养的宠物。", select_schema,
       [this, account_of, device_arg](const json& args, CallContext&) {
         const int64_t account = account_of(args);
         const int64_t id = pet_id_arg(args);
         const std::string device = device_arg(args);
         switch (store_.adopt(account, id, device)) {
           case AdoptOutcome::kNoSuchPet:
             throw Refusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
           case AdoptOutcome::kTaken:
             throw Refusal("这只宠物已经被别人领养了（pet_id " + std::to_string(id) + "）。");
           case AdoptOutcome::kAlreadyYours:
             store_.record_device(account, id, device);
             break;
           case AdoptOutcome::kAdopted:
             break;
         }
         return ToolResult::json_text({{"ok", true}, {"pet", pet_record(*store_.pet(id))}});
       }});
}

// --- the pet tools' backend ------------------------------------------------------------------

int64_t PetService::account_of(const std::string& token) {
  if (token.empty() || token.size() > 512) throw Refusal("token 无效或已过期，请重新登录。");
  auto account = store_.account_for_token(sha256_hex(token));
  if (!account) throw Refusal("token 无效或已过期，请重新登录。");
  return *account;
}

pet::Caller PetService::authorize(const std::string& token, const json& pet_id) {
  const int64_t account = account_of(token);
  const int64_t id = pet_id_arg({{"pet_id", pet_id}});
  auto pet = store_.pet(id);
  if (!pet) throw Refusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
  if (pet->owner != account)
    throw Refusal("这只宠物不属于当前账号（pet_id " + std::to_string(id) + "）。");
  return {pet->id, account};
}

std::optional<json> PetService::state(const json& pet_id) {
  auto pet = store_.pet(pet_id.get<int64_t>());
  if (!pet) return std::nullopt;
  return json{{"id", pet->id},
              {"name", pet->name},
              {"appearance", pet->appearance},
              {"viewer_role", pet->owner ? "owner" : "visitor"},
              {"training_mode", false},
              {"activity", pet->activity},
              {"mood", pet->mood},
              {"message", pet->message ? json(*pet->message) : json()}};
}

void PetService::set_activity(const json& pet, const std::string& activity) {
  store_.set_activity(pet.get<int64_t>(), activity);
}

void PetService::set_effect(const json& pet, const pet::PokeEffect& effect, int64_t until_ms) {
  store_.set_effect(pet.get<int64_t>(), effect.mood, effect.line, until_ms);
  life_cv_.notify_all();  // the life loop ends it
}

std::vector<std::string> PetService::reply(const pet::Caller& caller,
                                           const std::string& conversation,
                                           const std::string& message) {
  const int64_t id = caller.pet.get<int64_t>();
  auto pet = store_.pet(id);
  if (!pet) throw Refusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
  const auto history = store_.chat(id, conversation, kHistoryLines);
  std::vector<std::string> pieces;
  try {
    pieces = opt_.responder(*pet, message, history);
  } catch (const llm::Busy& busy) {
    throw Refusal(busy.what());
  } catch (const std::exception&) {
    pieces = {pet->name + "刚才走神了，没听清……能再说一遍吗？"};
  }
  std::string joined;
  for (const auto& p : pieces) joined += p;
  store_.log_chat(id, caller.account, conversation, {{"user", message}, {"pet", joined}});
  return pieces;
}

}  // namespace nubo::service
