#include "service/pet_service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "service/qr_png.h"
#include "service/sha256.h"

namespace nubo::service {

namespace {

using mcp::CallContext;
using mcp::ToolResult;

constexpr size_t kMaxMessageChars = 2000;
constexpr size_t kMaxIdLength = 200;
constexpr int kHistoryLines = 20;
// A client counts a code's lifetime down from when the answer reaches it, polls every couple of
// seconds and makes a fresh code when its count ends. The code stays good a little past the
// lifetime it was given, so a poll landing near the end never hears "expired" before the
// client's own replacement.
constexpr int64_t kQrGraceMs = 10'000;

const char* const kQrExpiredText = "二维码已过期，请重试。";
const char* const kGoogleExpiredText = "Google 登录已过期，请重试。";

// A refusal the caller sees as the tool's error text.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

size_t utf8_chars(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string text_arg(const json& args, const char* key, bool required = true) {
  if (!args.contains(key) || args[key].is_null()) {
    if (required) throw Refusal(std::string("缺少参数 ") + key + "。");
    return "";
  }
  if (!args[key].is_string()) throw Refusal(std::string("参数 ") + key + " 必须是文本。");
  return args[key].get<std::string>();
}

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

json pet_id_schema() {
  return {{"type", json::array({"integer", "string"})}, {"description", "宠物编号"}};
}
json text_schema(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

json text_items(const std::vector<std::string>& pieces) {
  json items = json::array();
  for (const auto& p : pieces) items.push_back({{"type", "text"}, {"text", p}});
  return items;
}

}  // namespace

PetService::PetService(Store& store, mcp::Server& mcp, ServiceOptions options)
    : store_(store), mcp_(mcp), opt_(std::move(options)) {
  register_tools();
  life_ = std::thread([this] { life_loop(); });
}

PetService::~PetService() { stop(); }

void PetService::stop() {
  {
    std::lock_guard lock(life_mu_);
    stopping_ = true;
  }
  life_cv_.notify_all();
  if (life_.joinable()) life_.join();
}

void PetService::set_base_url(const std::string& url) {
  std::lock_guard lock(attempts_mu_);
  opt_.base_url = url;
}

// --- state -----------------------------------------------------------------------------------

std::string PetService::mood_now(const Pet& pet) const {
  // A poke's mood wins until it wears off; otherwise the pet follows the day.
  if (pet.mood != "neutral") return pet.mood;
  int hour;
  if (opt_.local_hour) {
    hour = opt_.local_hour();
  } else {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    hour = local.tm_hour;
  }
  if (hour >= 23 || hour < 6) return "sleepy";
  if (hour >= 18 && hour < 21) return "happy";
  return "neutral";
}

json PetService::pet_record(const Pet& pet) {
  return {{"id", pet.id}, {"name", pet.name}, {"appearance", pet.appearance}};
}

json PetService::pet_state(const Pet& pet) {
  return {{"id", pet.id},
          {"name", pet.name},
          {"appearance", pet.appearance},
          {"viewer_role", pet.owner ? "owner" : "visitor"},
          {"training_mode", false},
          {"activity", pet.activity},
          {"mood", mood_now(pet)},
          {"message", pet.message ? json(*pet.message) : json()}};
}

void PetService::pet_changed(int64_t pet_id) {
  mcp_.resource_updated(kStateUri,
                        [pet_id](mcp::Session& s) { return s.get("pet_id") == json(pet_id); });
}

void PetService::talk(int64_t pet_id, int delta) {
  std::lock_guard lock(talk_mu_);
  int& n = talking_[pet_id];
  const bool was = n > 0;
  n += delta;
  const bool is = n > 0;
  if (!is) talking_.erase(pet_id);
  if (was == is) return;
  try {
    store_.set_activity(pet_id, is ? "talk" : "idle");
  } catch (const std::exception&) {
    return;  // a pet left talking is reset to idle at the next start
  }
  pet_changed(pet_id);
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
    for (int64_t id : changed) pet_changed(id);
    lock.lock();
    if (stopping_) break;
    auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
    if (next) deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(*next));
    life_cv_.wait_until(lock, deadline);
  }
}

// --- sign-in ---------------------------------------------------------------------------------

std::string PetService::attempt_key(LoginKind kind, const std::string& id) const {
  return (kind == LoginKind::kQr ? "qr:" : "google:") + id;
}

void PetService::forget_old_attempts(int64_t now) {
  // Finished or not, an attempt is kept a minute past its end so late polls still get an answer.
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (now > it->second.expires_ms + 60'000)
      it = attempts_.erase(it);
    else
      ++it;
  }
}

json PetService::poll(LoginKind kind, const std::string& id) {
  const char* expired_text = kind == LoginKind::kQr ? kQrExpiredText : kGoogleExpiredText;
  std::optional<int64_t> account;
  std::string token;
  {
    std::lock_guard lock(attempts_mu_);
    const int64_t now = now_ms();
    forget_old_attempts(now);
    auto it = attempts_.find(attempt_key(kind, id));
    if (it == attempts_.end()) return {{"status", "expired"}, {"message", expired_text}};
    if (!it->second.account) {
      if (now >= it->second.expires_ms) return {{"status", "expired"}, {"message", expired_text}};
      return {{"status", "waiting"}};
    }
    account = it->second.account;
    token = it->second.token;
  }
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
  {
    std::lock_guard lock(attempts_mu_);
    auto it = attempts_.find(attempt_key(kind, attempt_id));
    if (it == attempts_.end()) return view;
    if (it->second.account) {
      view.state = LoginPageView::State::kDone;
      return view;
    }
    if (now_ms() >= it->second.expires_ms) {
      view.state = LoginPageView::State::kExpired;
      return view;
    }
    view.state = LoginPageView::State::kOpen;
    view.nonce = it->second.nonce;
  }
  view.accounts = store_.accounts();
  return view;
}

std::optional<std::string> PetService::confirm_login(LoginKind kind, const std::string& attempt_id,
                                                     const std::string& nonce,
                                                     const std::string& choice) {
  const std::string key = attempt_key(kind, attempt_id);
  {
    std::lock_guard lock(attempts_mu_);
    auto it = attempts_.find(key);
    if (it == attempts_.end() || it->second.account || now_ms() >= it->second.expires_ms)
      return std::nullopt;
    if (nonce.empty() || nonce != it->second.nonce)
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

  // The token exists in the clear only in memory, for the polls of this attempt.
  const std::string token = mcp::random_hex(32);
  store_.add_token(account, sha256_hex(token));
  std::lock_guard lock(attempts_mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end() || it->second.account)
    return std::nullopt;  // someone else finished it first
  it->second.account = account;
  it->second.token = token;
  it->second.nonce.clear();
  auto a = store_.account(account);
  return "登录成功：" + (a ? a->name : std::string("新账号")) + "。可以回到桌宠了。";
}

std::optional<std::string> PetService::qr_image(const std::string& scene_id) {
  std::string base;
  {
    std::lock_guard lock(attempts_mu_);
    auto it = attempts_.find(attempt_key(LoginKind::kQr, scene_id));
    if (it == attempts_.end() || now_ms() >= it->second.expires_ms) return std::nullopt;
    base = opt_.base_url;
  }
  auto qr = qr_encode(base + "/login/confirm?scene=" + scene_id);
  if (!qr) return std::nullopt;
  return qr_png(*qr);
}

// --- tools -----------------------------------------------------------------------------------

void PetService::register_tools() {
  // Every tool body runs inside this: a refusal or a failure becomes an error result.
  auto guarded = [](auto body) {
    return [body](const json& args, CallContext& ctx) -> ToolResult {
      try {
        return body(args, ctx);
      } catch (const Refusal& r) {
        return ToolResult::error(r.what());
      }
    };
  };
  // The account behind a token, or a refusal.
  auto account_of = [this](const json& args) {
    const std::string token = text_arg(args, "token");
    if (token.empty() || token.size() > 512) throw Refusal("token 无效或已过期，请重新登录。");
    auto account = store_.account_for_token(sha256_hex(token));
    if (!account) throw Refusal("token 无效或已过期，请重新登录。");
    return *account;
  };
  // The pet named by pet_id, owned by the token's account, or a refusal.
  auto owned_pet = [this, account_of](const json& args) {
    const int64_t account = account_of(args);
    const int64_t id = pet_id_arg(args);
    auto pet = store_.pet(id);
    if (!pet) throw Refusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
    if (pet->owner != account)
      throw Refusal("这只宠物不属于当前账号（pet_id " + std::to_string(id) + "）。");
    return std::pair{account, *pet};
  };

  mcp_.add_tool({"auth_qr_create",
                 "开始微信扫码登录：返回二维码图片地址、scene_id 和有效秒数。",
                 {{"type", "object"}, {"properties", json::object()}},
                 guarded([this](const json&, CallContext&) {
                   const std::string scene = mcp::random_hex(16);
                   std::string base;
                   {
                     std::lock_guard lock(attempts_mu_);
                     const int64_t now = now_ms();
                     forget_old_attempts(now);
                     attempts_[attempt_key(LoginKind::kQr, scene)] =
                         Attempt{LoginKind::kQr,
                                 mcp::random_hex(16),
                                 now + opt_.qr_lifetime_s * 1000LL + kQrGraceMs,
                                 {},
                                 {}};
                     base = opt_.base_url;
                   }
                   return ToolResult::json_text({{"qr_image_url", base + "/qr/" + scene + ".png"},
                                                 {"scene_id", scene},
                                                 {"expires_in", opt_.qr_lifetime_s}});
                 })});

  mcp_.add_tool(
      {"auth_qr_poll",
       "查询扫码登录的结果：waiting、ok（附 token 和宠物）、empty（附可领养的宠物）或 expired。",
       {{"type", "object"},
        {"properties", {{"scene_id", text_schema("auth_qr_create 给出的 scene_id")}}},
        {"required", {"scene_id"}}},
       guarded([this](const json& args, CallContext&) {
         return ToolResult::json_text(poll(LoginKind::kQr, text_arg(args, "scene_id")));
       })});

  mcp_.add_tool(
      {"auth_google_start",
       "开始 Google 登录：返回要在浏览器打开的登录页地址。",
       {{"type", "object"},
        {"properties", {{"session_id", text_schema("客户端为这次登录生成的随机编号")}}},
        {"required", {"session_id"}}},
       guarded([this](const json& args, CallContext&) {
         const std::string sid = text_arg(args, "session_id");
         const bool ok_chars = std::all_of(sid.begin(), sid.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
         if (sid.empty() || sid.size() > 128 || !ok_chars)
           throw Refusal("session_id 无效：只能包含字母、数字、- 和 _。");
         std::string base;
         {
           std::lock_guard lock(attempts_mu_);
           const int64_t now = now_ms();
           forget_old_attempts(now);
           auto& a = attempts_[attempt_key(LoginKind::kGoogle, sid)];
           if (!a.account)
             a = Attempt{LoginKind::kGoogle,
                         mcp::random_hex(16),
                         now + opt_.google_lifetime_s * 1000LL,
                         {},
                         {}};
           base = opt_.base_url;
         }
         return ToolResult::json_text({{"auth_url", base + "/login/google?session=" + sid}});
       })});

  mcp_.add_tool(
      {"auth_google_poll",
       "查询 Google 登录的结果，与 auth_qr_poll 相同。",
       {{"type", "object"},
        {"properties", {{"session_id", text_schema("auth_google_start 用过的 session_id")}}},
        {"required", {"session_id"}}},
       guarded([this](const json& args, CallContext&) {
         return ToolResult::json_text(poll(LoginKind::kGoogle, text_arg(args, "session_id")));
       })});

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
                 guarded([this, owned_pet, device_arg](const json& args, CallContext&) {
                   auto [account, pet] = owned_pet(args);
                   store_.record_device(account, pet.id, device_arg(args));
                   return ToolResult::json_text({{"ok", true}, {"pet", pet_record(pet)}});
                 })});

  mcp_.add_tool(
      {"pet_adopt", "领养一只可领养的宠物。", select_schema,
       guarded([this, account_of, device_arg](const json& args, CallContext&) {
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
       })});

  const json pet_schema = {
      {"type", "object"},
      {"properties", {{"token", text_schema("登录得到的 token")}, {"pet_id", pet_id_schema()}}},
      {"required", {"token", "pet_id"}}};

  mcp_.add_tool({"pet_subscribe",
                 "订阅一只宠物：此后本会话的 pet://current/state 就是它的状态，状态变化时发送 "
                 "notifications/resources/updated。",
                 pet_schema, guarded([this, owned_pet](const json& args, CallContext& ctx) {
                   auto [account, pet] = owned_pet(args);
                   ctx.session.set("pet_id", pet.id);
                   ctx.session.set("account_id", account);
                   return ToolResult::json_text({{"ok", true}, {"pet_id", pet.id}});
                 })});

  mcp_.add_tool(
      {"pet_chat",
       "和宠物聊天；回复可能分成几段，依次显示。",
       {{"type", "object"},
        {"properties",
         {{"token", text_schema("登录得到的 token")},
          {"pet_id", pet_id_schema()},
          {"session_id", text_schema("这段对话的编号")},
          {"message", text_schema("用户说的话")}}},
        {"required", {"token", "pet_id", "session_id", "message"}}},
       guarded([this, owned_pet](const json& args, CallContext& ctx) {
         auto [account, pet] = owned_pet(args);
         const std::string conversation = text_arg(args, "session_id");
         if (conversation.size() > kMaxIdLength) throw Refusal("session_id 太长了。");
         const std::string message = trim(text_arg(args, "message"));
         if (message.empty()) throw Refusal("消息是空的。");
         if (utf8_chars(message) > kMaxMessageChars)
           throw Refusal("消息太长了（最多 " + std::to_string(kMaxMessageChars) + " 个字）。");

         const auto history = store_.chat(pet.id, conversation, kHistoryLines);
         // The pet talks while any of its chats is being answered; whatever happens below, it
         // stops when the last one is over.
         struct Talking {
           PetService* self;
           int64_t id;
           Talking(PetService* s, int64_t i) : self(s), id(i) { self->talk(id, +1); }
           ~Talking() { self->talk(id, -1); }
         } talking{this, pet.id};
         ctx.flush();
         std::vector<std::string> pieces;
         try {
           pieces = opt_.responder(pet, message, history);
         } catch (const std::exception&) {
           pieces = {pet.name + "刚才走神了，没听清……能再说一遍吗？"};
         }
         pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                     [](const std::string& p) { return p.empty(); }),
                      pieces.end());
         std::string joined;
         for (const auto& p : pieces) joined += p;
         store_.log_chat(pet.id, account, conversation, {{"user", message}, {"pet", joined}});

         ToolResult r;
         r.content = text_items(pieces);
         r.structured = json{{"messages", text_items(pieces)}};
         return r;
       })});

  mcp_.add_tool(
      {"pet_interact",
       "和宠物互动（目前支持 poke：戳一戳）。",
       {{"type", "object"},
        {"properties",
         {{"token", text_schema("登录得到的 token")},
          {"pet_id", pet_id_schema()},
          {"type", {{"type", "string"}, {"enum", {"poke"}}, {"description", "互动方式"}}}}},
        {"required", {"token", "pet_id", "type"}}},
       guarded([this, owned_pet](const json& args, CallContext&) {
         auto [account, pet] = owned_pet(args);
         const std::string type = text_arg(args, "type");
         if (type != "poke") throw Refusal("不认识的互动方式：" + type + "（支持 poke）。");
         // Pokes alternate between two moods, so each one shows.
         const bool excited = pet.mood == "happy";
         const std::string mood = excited ? "excited" : "happy";
         const std::string line = excited ? "哇！再戳一下试试！" : "嘿嘿，好痒～";
         store_.set_effect(pet.id, mood, line, now_ms() + opt_.poke_effect_ms);
         life_cv_.notify_all();
         pet_changed(pet.id);
         return ToolResult::json_text({{"ok", true}, {"mood", mood}, {"message", line}});
       })});

  mcp_.add_resource(
      {kStateUri, "当前宠物的状态", "本会话最近一次 pet_subscribe 的宠物的状态（PetState）。",
       "application/json", [this](CallContext& ctx) -> std::optional<std::string> {
         const json id = ctx.session.get("pet_id");
         if (!id.is_number_integer())
           throw mcp::RpcError(
               mcp::error_code::kResourceNotFound,
               "Resource not found: this session has no pet yet; call pet_subscribe first",
               {{"uri", kStateUri}});
         auto pet = store_.pet(id.get<int64_t>());
         if (!pet) return std::nullopt;
         return pet_state(*pet).dump(-1, ' ', false, json::error_handler_t::replace);
       }});
}

}  // namespace nubo::service
