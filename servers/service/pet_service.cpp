/*
 * Ties the MCP tools to the store: it lets a signed-in account choose or adopt a pet, and answers
 * the pet tools' questions about rights, state, effects and chat. A tool call passes its token
 * through account_of(), which finds the account by digest, and ends in a store call or a
 * ToolRefusal. State changes that the store reports from elsewhere go to subscribed sessions
 * through the follow callback, while the effect clock ends pokes that are due. stop() has to
 * switch off that callback before it stops the clock.
 */
#include "service/pet_service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "common/sha256.h"
#include "llm/llm.h"

namespace nubo::service {

using common::sha256_hex;

namespace {

using mcp::CallContext;
using mcp::ToolRefusal;
using mcp::ToolResult;

// reply() logs two lines per exchange, so this is at most the last 10 exchanges of a conversation.
constexpr int kHistoryLines = 20;
using pet::kMaxIdLength;
using pet::text_arg;
using pet::text_schema;
using pet::trim;

// Pet ids are integers; a client that keeps them as text may send the digits.
int64_t pet_id_arg(const json& args) {
  // A missing pet_id becomes null here and so ends in the same refusal as one of the wrong type.
  const json& v = args.contains("pet_id") ? args["pet_id"] : json();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Any 18 digits fit an int64_t, whose largest value has 19, so stoll cannot overflow. Signs,
    // spaces and the empty string are refused.
    if (!s.empty() && s.size() <= 18 &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  throw ToolRefusal("pet_id 无效：应为宠物的编号。");
}

json pet_id_schema() {
  return {{"type", json::array({"integer", "string"})}, {"description", "宠物编号"}};
}

}  // namespace

// The initialisers read opt_, not options, which has been moved from by then. Members are built in
// the order the class declares them, so opt_ must stay before tools_, and tools_ before clock_.
PetService::PetService(Store& store, mcp::Server& mcp, ServiceOptions options)
    : store_(store),
      mcp_(mcp),
      opt_(std::move(options)),
      tools_(mcp, *this, pet::Options{opt_.poke_effect_ms, opt_.local_hour}),
      clock_(tools_, [this](int64_t now) {
        // Ends the effects due at now and gives the clock their pet ids, with the time the next
        // one is due, or nothing when no effect is left.
        const std::vector<int64_t> ended = store_.end_effects(now);
        return std::pair{std::vector<json>(ended.begin(), ended.end()), store_.next_effect_end()};
      }) {
  register_tools();
  // Changes made by other instances of a shared service reach this one's subscribers too. The
  // store may call after this service is gone: the callback holds the switch, not the service.
  follow_->on = true;
  store_.follow_changes([follow = follow_, this](int64_t pet) {
    // Held for the whole callback: stop() takes the same lock, so once it has the switch off no
    // callback is still using tools_ or clock_.
    std::lock_guard lock(follow->mu);
    if (!follow->on) return;
    // kAnyPet means changes may have been missed, so every session that has chosen a pet is told
    // to read its state again.
    if (pet == kAnyPet)
      mcp_.resource_updated(pet::kStateUri,
                            [](mcp::Session& s) { return !s.get("pet_id").is_null(); });
    else
      tools_.changed(pet);
    // It may be a poke: this instance ends it too, should the other one die first.
    clock_.nudge();
  });
}

PetService::~PetService() { stop(); }

void PetService::stop() {
  {
    // The switch goes off before the clock stops, so no late change can nudge a stopped clock. The
    // lock is released first, so a callback waiting for it can finish.
    std::lock_guard lock(follow_->mu);
    follow_->on = false;
  }
  clock_.stop();
}

void PetService::set_base_url(const std::string& url) {
  std::lock_guard lock(base_mu_);
  opt_.base_url = url;
}

std::string PetService::base_url() {
  std::lock_guard lock(base_mu_);
  return opt_.base_url;
}

// --- state -----------------------------------------------------------------------------------

json PetService::pet_record(const Pet& pet) {
  return {{"id", pet.id}, {"name", pet.name}, {"appearance", pet.appearance}};
}

// --- tools -----------------------------------------------------------------------------------

void PetService::register_tools() {
  auto account_of = [this](const json& args) { return this->account_of(text_arg(args, "token")); };
  // The pet named by pet_id, owned by the token's account, or a refusal.
  auto owned_pet = [this](const json& args) {
    // An absent pet_id goes on as null, which authorize() refuses through pet_id_arg().
    const pet::Caller caller = authorize(text_arg(args, "token"), args.value("pet_id", json()));
    return std::pair{caller.account, *store_.pet(caller.pet.get<int64_t>())};
  };

  register_sign_in_tools();

  auto device_arg = [](const json& args) {
    const std::string device = trim(text_arg(args, "device_id"));
    // The length is checked after trimming and counts bytes, not characters.
    if (device.empty() || device.size() > kMaxIdLength) throw ToolRefusal("device_id 无效。");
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
                   // Ownership is settled before the device is looked at, and nothing is written
                   // unless both are accepted.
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
         // Adopting a pet one already owns succeeds, so a client may repeat the call. That case
         // records the device here, because the store writes it only along with a new adoption.
         switch (store_.adopt(account, id, device)) {
           case AdoptOutcome::kNoSuchPet:
             throw ToolRefusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
           case AdoptOutcome::kTaken:
             throw ToolRefusal("这只宠物已经被别人领养了（pet_id " + std::to_string(id) + "）。");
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
  // The length limit comes before hashing. An unknown token gets the same text, so the caller
  // cannot tell the two cases apart.
  if (token.empty() || token.size() > 512) throw ToolRefusal("token 无效或已过期，请重新登录。");
  auto account = store_.account_for_token(sha256_hex(token));
  if (!account) throw ToolRefusal("token 无效或已过期，请重新登录。");
  return *account;
}

pet::Caller PetService::authorize(const std::string& token, const json& pet_id) {
  const int64_t account = account_of(token);
  // Wrapped in an object so that the tools' own parser accepts the same forms of the id, digits as
  // text included.
  const int64_t id = pet_id_arg({{"pet_id", pet_id}});
  auto pet = store_.pet(id);
  if (!pet) throw ToolRefusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
  // A pet without an owner differs from the account as well, so it must be adopted before it can
  // be used.
  if (pet->owner != account)
    throw ToolRefusal("这只宠物不属于当前账号（pet_id " + std::to_string(id) + "）。");
  return {pet->id, account};
}

std::optional<json> PetService::state(const json& pet_id) {
  // Expects the integer id that authorize() puts in Caller, as digits kept as text would make
  // get() throw.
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
  // Stored before the nudge, so that the clock finds the new end time when it looks for the next
  // one.
  store_.set_effect(pet.get<int64_t>(), effect.mood, effect.line, until_ms);
  clock_.nudge();  // the clock ends it
}

std::vector<std::string> PetService::reply(const pet::Caller& caller,
                                           const std::string& conversation,
                                           const std::string& message) {
  const int64_t id = caller.pet.get<int64_t>();
  auto pet = store_.pet(id);
  if (!pet) throw ToolRefusal("找不到这只宠物（pet_id " + std::to_string(id) + "）。");
  // Read before this exchange is logged, so the responder gets the new message only as its own
  // argument and not in the history too.
  const auto history = store_.chat(id, conversation, kHistoryLines);
  std::vector<std::string> pieces;
  try {
    pieces = opt_.responder(*pet, message, history);
  } catch (const llm::Busy& busy) {
    // A busy model refuses the call and leaves no trace in the log. Other failures become a line
    // spoken by the pet, which is logged like a normal answer.
    throw ToolRefusal(busy.what());
  } catch (const std::exception&) {
    pieces = {pet->name + "刚才走神了，没听清……能再说一遍吗？"};
  }
  std::string joined;
  // The pieces go back to the client one by one but are logged as a single line of the pet.
  for (const auto& p : pieces) joined += p;
  store_.log_chat(id, caller.account, conversation, {{"user", message}, {"pet", joined}});
  return pieces;
}

}  // namespace nubo::service
