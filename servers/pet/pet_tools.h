// The pet tools that both the pet service and the companion server of adopter mode answer
// (pet_subscribe, pet_chat, pet_interact) and the pet's state resource, defined once: schemas,
// argument rules and limits, the poke rule, the talking guard and the mood of the hour. A server
// supplies a Backend for what differs between them: who may use which pet, where the pet's state
// lives and who writes the replies.
//
// Threads: tools run on the MCP server's request threads, several at a time; Backend methods are
// called from them and from nowhere else, and must be safe to call concurrently. A Backend refuses
// by throwing mcp::ToolRefusal (the caller gets a tool result marked as an error, with the text) or
// mcp::RpcError (a JSON-RPC error: the call itself fails).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/mcp_server.h"
#include "mcp/tool_args.h"

namespace nubo::pet {

using json = nlohmann::json;

inline constexpr const char* kStateUri = "pet://current/state";
inline constexpr size_t kMaxMessageChars = 2000;  // characters, not bytes: the users write Chinese
inline constexpr size_t kMaxIdLength = 200;
inline constexpr int kDefaultPokeSeconds = 20;

// The pet tools read their arguments as every tool does.
using mcp::text_arg;
using mcp::text_items;
using mcp::text_schema;
using mcp::trim;
using mcp::utf8_chars;

// --- the pet's life ----------------------------------------------------------------------------
struct PokeEffect {
  std::string mood;
  std::string line;
};
// Pokes alternate between two moods, so each one shows.
PokeEffect poke_effect(const std::string& stored_mood);
// A poke's mood wins while it lasts ("neutral" is none); otherwise the pet follows the day.
std::string mood_of_the_hour(const std::string& stored_mood, int hour);
int local_hour();  // the clock's hour of the day, 0 to 23

// Who called, once the backend let them in.
struct Caller {
  json pet;             // the pet's id as the backend writes it (the state's "id")
  int64_t account = 0;  // the account behind the token, where the backend has accounts
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The caller, when `token` may use the pet named by `pet_id` (an integer or a text); throws
  // mcp::ToolRefusal or mcp::RpcError otherwise.
  virtual Caller authorize(const std::string& token, const json& pet_id) = 0;
  // The pet's PetState with its stored mood ("neutral" unless a poke's lasts); nullopt when the
  // pet is gone.
  virtual std::optional<json> state(const json& pet) = 0;
  virtual void set_activity(const json& pet, const std::string& activity) = 0;
  // Gives the pet a poke's mood and line until `until_ms` (milliseconds since the epoch), when
  // the backend goes back to "neutral" and no line, and calls PetTools::changed.
  virtual void set_effect(const json& pet, const PokeEffect& effect, int64_t until_ms) = 0;
  // The reply to `message` (trimmed, within the limits), in pieces; may take long, and should
  // answer with a text for the user rather than throw.
  virtual std::vector<std::string> reply(const Caller& caller, const std::string& conversation,
                                         const std::string& message) = 0;
};

struct Options {
  int poke_effect_ms = kDefaultPokeSeconds * 1000;  // how long a poke's mood and line last
  std::function<int()> local_hour;                  // hour of the day; the clock's when unset
};

class PetTools {
 public:
  // Registers the tools and the resource on `mcp` (before it is mounted). Both must outlive this.
  PetTools(mcp::Server& mcp, Backend& backend, Options options = {});
  PetTools(const PetTools&) = delete;
  PetTools& operator=(const PetTools&) = delete;

  // Tells the sessions subscribed to `pet` that its state changed.
  void changed(const json& pet);
  // The PetState the resource reports for `pet` (the mood of the hour applied); nullopt when gone.
  std::optional<json> state(const json& pet);

 private:
  void register_all();
  // Counts the chats being answered for a pet: its activity is "talk" while there is one.
  void talk(const json& pet, int delta);

  mcp::Server& mcp_;
  Backend& backend_;
  Options opt_;
  std::mutex talk_mu_;
  std::map<std::string, int> talking_;
};

}  // namespace nubo::pet
