/*
 * Answers three pet tools and one state resource by way of a Backend. Each tool first trades its
 * token and pet_id for a Caller, then works with the pet id found there instead of the raw
 * argument. pet_subscribe keeps that id in the session, where both the resource and the filter in
 * changed() look it up. Chats running at the same time share a count per pet, which decides when
 * the activity switches.
 */
#include "pet/pet_tools.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace nubo::pet {

using mcp::CallContext;
using mcp::ToolRefusal;
using mcp::ToolResult;

PokeEffect poke_effect(const std::string& stored_mood) {
  if (stored_mood == "happy") return {"excited", "哇！再戳一下试试！"};
  return {"happy", "嘿嘿，好痒～"};
}

// The night range wraps past midnight, hence the "or": 23 and 5 give sleepy, 6 gives neutral; 20
// is still happy, 21 is neutral again.
std::string mood_of_the_hour(const std::string& stored_mood, int hour) {
  if (stored_mood != "neutral") return stored_mood;
  if (hour >= 23 || hour < 6) return "sleepy";
  if (hour >= 18 && hour < 21) return "happy";
  return "neutral";
}

int local_hour() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour;
}

namespace {

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json pet_args_schema(json extra, std::vector<std::string> required) {
  json properties = {
      {"token", text_schema("登录得到的 token")},
      {"pet_id", {{"type", json::array({"integer", "string"})}, {"description", "宠物编号"}}}};
  for (auto& [k, v] : extra.items()) properties[k] = v;
  json req = json::array({"token", "pet_id"});
  for (auto& r : required) req.push_back(r);
  return {{"type", "object"}, {"properties", properties}, {"required", req}};
}

}  // namespace

PetTools::PetTools(mcp::Server& mcp, Backend& backend, Options options)
    : mcp_(mcp), backend_(backend), opt_(std::move(options)) {
  register_all();
}

void PetTools::changed(const json& pet) {
  // JSON equality respects types, so 7 and "7" differ; `pet` must have the form authorize() put in
  // Caller::pet.
  mcp_.resource_updated(kStateUri, [&pet](mcp::Session& s) { return s.get("pet_id") == pet; });
}

std::optional<json> PetTools::state(const json& pet) {
  auto state = backend_.state(pet);
  if (!state) return std::nullopt;
  const std::string stored = state->value("mood", std::string("neutral"));
  (*state)["mood"] = mood_of_the_hour(stored, opt_.local_hour ? opt_.local_hour() : local_hour());
  return state;
}

void PetTools::talk(const json& pet, int delta) {
  // Held through the backend write as well, so that a late "idle" from one chat can't overwrite
  // the "talk" of a newer one.
  std::lock_guard lock(talk_mu_);
  const std::string key = pet.dump();
  int& n = talking_[key];
  const bool was = n > 0;
  n += delta;
  const bool is = n > 0;
  // `is` is computed first because erasing the entry leaves `n` dangling.
  if (!is) talking_.erase(key);
  // With two overlapping chats the count goes 0, 1, 2, 1, 0; only the first and last steps write
  // an activity and notify.
  if (was == is) return;
  // The -1 call comes from a destructor, where an escaping exception would terminate the process.
  try {
    backend_.set_activity(pet, is ? "talk" : "idle");
  } catch (const std::exception&) {
    return;  // a pet left talking is set idle again when its server starts
  }
  changed(pet);
}

void PetTools::register_all() {
  auto caller_of = [this](const json& args) {
    return backend_.authorize(text_arg(args, "token"), args.value("pet_id", json()));
  };

  mcp_.add_tool({"pet_subscribe",
                 "订阅一只宠物：此后本会话的 pet://current/state 就是它的状态，状态变化时发送 "
                 "notifications/resources/updated。",
                 pet_args_schema(json::object(), {}),
                 [caller_of](const json& args, CallContext& ctx) {
                   const Caller caller = caller_of(args);
                   ctx.session.set("pet_id", caller.pet);
                   return ToolResult::json_text({{"ok", true}, {"pet_id", caller.pet}});
                 }});

  mcp_.add_tool(
      {"pet_chat", "和宠物聊天；回复可能分成几段，依次显示。",
       pet_args_schema(
           {{"session_id", text_schema("这段对话的编号")}, {"message", text_schema("用户说的话")}},
           {"session_id", "message"}),
       [this, caller_of](const json& args, CallContext& ctx) {
         const Caller caller = caller_of(args);
         const std::string conversation = text_arg(args, "session_id");
         // This limit is in bytes, unlike the message's: 200 bytes hold 66 Chinese characters of
         // three bytes each.
         if (conversation.size() > kMaxIdLength) throw ToolRefusal("session_id 太长了。");
         const std::string message = trim(text_arg(args, "message"));
         if (message.empty()) throw ToolRefusal("消息是空的。");
         if (utf8_chars(message) > kMaxMessageChars)
           throw ToolRefusal("消息太长了（最多 " + std::to_string(kMaxMessageChars) + " 个字）。");

         // The pet talks while any of its chats is being answered; whatever happens below, it
         // stops when the last one is over.
         struct Talking {
           // Created after the argument checks, so a refused message never sets the pet talking.
           // `pet` refers into `caller`, which is declared earlier and so outlives it.
           PetTools* self;
           const json& pet;
           Talking(PetTools* s, const json& p) : self(s), pet(p) { self->talk(pet, +1); }
           ~Talking() { self->talk(pet, -1); }
         } talking{this, caller.pet};
         // Placed before the possibly long reply() so the notification of "talk" needn't wait for
         // the answer.
         ctx.flush();
         std::vector<std::string> pieces = backend_.reply(caller, conversation, message);
         pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                     [](const std::string& p) { return p.empty(); }),
                      pieces.end());
         ToolResult r;
         r.content = text_items(pieces);
         r.structured = json{{"messages", text_items(pieces)}};
         return r;
       },
       /*may_wait=*/true});

  mcp_.add_tool(
      {"pet_interact", "和宠物互动（目前支持 poke：戳一戳）。",
       pet_args_schema(
           {{"type", {{"type", "string"}, {"enum", {"poke"}}, {"description", "互动方式"}}}},
           {"type"}),
       [this, caller_of](const json& args, CallContext&) {
         const Caller caller = caller_of(args);
         const std::string type = text_arg(args, "type");
         if (type != "poke") throw ToolRefusal("不认识的互动方式：" + type + "（支持 poke）。");
         auto state = backend_.state(caller.pet);
         if (!state) throw ToolRefusal("找不到这只宠物。");
         // Takes the stored mood, not state(): at 19:00 a neutral pet reads as happy there, and
         // its first poke would give excited instead of happy.
         const PokeEffect effect = poke_effect(state->value("mood", std::string("neutral")));
         backend_.set_effect(caller.pet, effect, epoch_ms() + opt_.poke_effect_ms);
         // Must follow set_effect, or a subscriber reading at once could still get the old mood.
         changed(caller.pet);
         return ToolResult::json_text(
             {{"ok", true}, {"mood", effect.mood}, {"message", effect.line}});
       }});

  mcp_.add_resource(
      {kStateUri, "当前宠物的状态", "本会话最近一次 pet_subscribe 的宠物的状态（PetState）。",
       "application/json", [this](CallContext& ctx) -> std::optional<std::string> {
         const json pet = ctx.session.get("pet_id");
         // A session without a pet gets an error telling it what to call, while a pet that is gone
         // gives nullopt below.
         if (pet.is_null())
           throw mcp::RpcError(
               mcp::error_code::kResourceNotFound,
               "Resource not found: this session has no pet yet; call pet_subscribe first",
               {{"uri", kStateUri}});
         auto s = state(pet);
         if (!s) return std::nullopt;
         // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
         return s->dump(-1, ' ', false, json::error_handler_t::replace);
       }});
}

}  // namespace nubo::pet
