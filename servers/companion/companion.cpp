#include "companion/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "cli/command_line.h"
#include "common/sha256.h"
#include "common/terminal_text.h"
#include "companion/mcp_client.h"
#include "llm/llm.h"
#include "mcp/mcp_server.h"
#include "nubo/version.h"
#include "pet/effect_clock.h"
#include "pet/pet_tools.h"

namespace nubo::companion {

namespace {

namespace fs = std::filesystem;

struct Args {
  std::string pet_id;
  std::string token;
  std::optional<std::string> llm;
  int port = 18789;
  std::string service = std::string(NUBO_SERVICE_ORIGIN) + "/mcp";
  fs::path data;
  std::string model = "qwen2.5";
  int llm_timeout_s = 60;
  int poke_seconds = pet::kDefaultPokeSeconds;
};

bool valid_pet_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

void add_options(CLI::App& app, Args& args, std::string& llm) {
  app.add_option("--pet-id", args.pet_id, "The pet (letters, digits, '-' and '_')")
      ->type_name("ID")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& v) {
            return valid_pet_id(v) ? std::string() : std::string("letters, digits, - and _");
          },
          ""));
  app.add_option("--token", args.token,
                 "Your token at the pet service; only clients with it may talk to the pet")
      ->type_name("T")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& v) { return v.empty() ? std::string("empty") : std::string(); },
          ""));
  app.add_option("--llm", llm, "The language-model tool (default: the first installed)")
      ->type_name("TOOL")
      ->check(CLI::IsMember(llm::known_tools()));
  cli::add_port(app, args.port);
  app.add_option("--service", args.service, "The pet service's MCP endpoint")
      ->type_name("URL")
      ->check(CLI::Validator(
          [](const std::string& v) {
            return v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0
                       ? std::string()
                       : std::string("expected an http:// or https:// address");
          },
          ""));
  cli::add_data(app, args.data, "~/.local/share/nubo-companion/ID");
  cli::add_model(app, args.model);
  app.add_option("--llm-timeout", args.llm_timeout_s,
                 "Seconds a reply may take before it is given up, 1 to 3600")
      ->type_name("S")
      ->check(CLI::Range(1, 3600).description(""));
  cli::add_poke_seconds(app, args.poke_seconds);
}

bool same_secret(const std::string& a, const std::string& b) {
  // Compare hashes, so the time taken tells nothing about the token, not even its length.
  const std::string ha = common::sha256_hex(a), hb = common::sha256_hex(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < ha.size() && i < hb.size(); ++i)
    diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
  return diff == 0 && ha.size() == hb.size();
}

// The pet's id as the pet service writes it: a number when the text is one.
json pet_id_value(const std::string& id) {
  if (!id.empty() && id.size() < 18 &&
      std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return json(std::stoll(id));
  return json(id);
}

std::string id_text(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<long long>());
  return id.dump();
}

// --- the pet's copy in the data folder -------------------------------------------------------

struct Cached {
  json state;
};

fs::path cache_file(const Args& args) { return args.data / "pet.json"; }

std::optional<Cached> load_cache(const Args& args) {
  std::ifstream in(cache_file(args), std::ios::binary);
  if (!in) return std::nullopt;
  try {
    json doc = json::parse(in);
    // A copy fetched with another token is not this user's to use offline.
    if (!doc.is_object() || !doc["state"].is_object() ||
        doc.value("token_sha256", "") != common::sha256_hex(args.token) ||
        id_text(doc["state"].value("id", json())) != args.pet_id)
      return std::nullopt;
    return Cached{doc["state"]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_cache(const Args& args, const json& state) {
  std::error_code ec;
  fs::create_directories(args.data, ec);
  if (ec) throw std::runtime_error("cannot create " + args.data.string() + ": " + ec.message());
  fs::permissions(args.data, fs::perms::owner_all, ec);
  const json doc = {{"pet_id", args.pet_id},
                    {"token_sha256", common::sha256_hex(args.token)},
                    {"fetched_from", args.service},
                    {"state", state}};
  const fs::path tmp = args.data / "pet.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2);
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  ::chmod(tmp.c_str(), 0600);
  fs::rename(tmp, cache_file(args), ec);
  if (ec)
    throw std::runtime_error("cannot write " + cache_file(args).string() + ": " + ec.message());
}

json fetch_pet(const Args& args) {
  McpClient client(args.service);
  client.open();
  client.call_tool("pet_subscribe", {{"token", args.token}, {"pet_id", pet_id_value(args.pet_id)}});
  json state;
  try {
    state = json::parse(client.read_resource(pet::kStateUri));
  } catch (const json::exception& e) {
    throw ClientError(std::string("the pet's state is not JSON: ") + e.what());
  }
  client.close();
  if (!state.is_object() || id_text(state.value("id", json())) != args.pet_id)
    throw ClientError("the pet service answered with another pet");
  return state;
}

// --- the pet, served --------------------------------------------------------------------------

// The pet tools' backend: the pet's copy in memory, the user's token, and the local tool.
class Companion final : public pet::Backend {
 public:
  Companion(const Args& args, json state, mcp::Server& mcp, std::atomic<bool>& cancel)
      : args_(args),
        pet_(pet_id_value(args.pet_id)),
        state_(std::move(state)),
        cancel_(cancel),
        tools_(mcp, *this, pet::Options{args.poke_seconds * 1000, {}}),
        clock_(tools_, [this](int64_t now) { return end_effect(now); }) {
    // The copy was fetched with the mood of that moment; here, as at the service, the pet follows
    // the day, and a poke's mood is the only one kept.
    state_["id"] = pet_;
    state_["activity"] = "idle";
    state_["mood"] = "neutral";
    state_["message"] = nullptr;
  }
  ~Companion() override { stop(); }

  void stop() {
    cancel_.store(true);
    clock_.stop();
  }

  std::string name() const {
    std::lock_guard lock(mu_);
    return state_.value("name", std::string("宠物"));
  }

  // A caller with another token or for another pet is not this companion's client: the refusal is
  // a JSON-RPC error, not a tool result, so that a client switching over to this server (the
  // panel's connect step counts any tool result as success) fails there and stays where it was.
  pet::Caller authorize(const std::string& token, const json& pet_id) override {
    if (!same_secret(token, args_.token))
      throw mcp::RpcError(mcp::error_code::kInvalidParams,
                          "token 不对：这个本地宠物服务只接受启动它时给的 token。");
    if (!(pet_id.is_string() || pet_id.is_number_integer()) || id_text(pet_id) != args_.pet_id)
      throw mcp::RpcError(
          mcp::error_code::kInvalidParams,
          "这里只住着宠物 " + args_.pet_id + "，找不到 pet_id " + id_text(pet_id) + "。");
    return {pet_};
  }

  std::optional<json> state(const json&) override {
    std::lock_guard lock(mu_);
    return state_;
  }

  void set_activity(const json&, const std::string& activity) override {
    std::lock_guard lock(mu_);
    state_["activity"] = activity;
  }

  void set_effect(const json&, const pet::PokeEffect& effect, int64_t until_ms) override {
    {
      std::lock_guard lock(mu_);
      state_["mood"] = effect.mood;
      state_["message"] = effect.line;
      effect_until_ = until_ms;
    }
    clock_.nudge();
  }

  std::vector<std::string> reply(const pet::Caller&, const std::string&,
                                 const std::string& message) override {
    llm::RunOptions run;
    run.timeout = std::chrono::seconds(args_.llm_timeout_s);
    run.cancel = &cancel_;
    // Not the folder the user happened to start us in: the tool has no business there.
    run.working_dir = args_.data.string();
    try {
      return runner_.run(args_.llm, name(), message, args_.model, run).pieces;
    } catch (const llm::Busy& busy) {
      throw mcp::ToolRefusal(busy.what());
    }
  }

 private:
  // The clock's question: ends the poke's mood and line once due; answers when it ends.
  std::pair<std::vector<json>, std::optional<int64_t>> end_effect(int64_t now) {
    std::lock_guard lock(mu_);
    if (!effect_until_ || now < *effect_until_) return {{}, effect_until_};
    effect_until_.reset();
    state_["mood"] = "neutral";
    state_["message"] = nullptr;
    return {{pet_}, std::nullopt};
  }

  const Args& args_;
  const json pet_;
  mutable std::mutex mu_;
  json state_;
  std::optional<int64_t> effect_until_;  // milliseconds since the epoch
  std::atomic<bool>& cancel_;            // set on shutdown: running tools are ended, not waited for
  llm::Runner runner_;
  pet::PetTools tools_;
  pet::EffectClock clock_;  // last: it calls the state above and the tools
};

int run(Args& args, const std::string& llm) {
  if (!llm.empty()) args.llm = llm;
  if (args.data.empty()) {
    const fs::path home = cli::data_home("nubo-companion");
    if (home.empty()) {
      std::fputs("nubo-server start: no home folder; pass --data DIR\n", stderr);
      return cli::kExitUsage;
    }
    args.data = home / args.pet_id;
  }

  http::Server http;
  std::atomic<bool> stop_requested{false};
  // Before any thread starts, so that every thread leaves SIGINT/SIGTERM to the watcher.
  mcp::stop_on_signals([&] {
    stop_requested = true;  // also ends language-model tools still answering

    http.stop();
  });
  ::umask(077);

  json state;
  if (auto cached = load_cache(args)) {
    state = cached->state;
    std::cout << "nubo-server start: pet " << args.pet_id << " from " << cache_file(args).string()
              << std::endl;
  } else {
    std::cout << "nubo-server start: fetching pet " << args.pet_id << " from "
              << terminal_text(args.service) << " …" << std::endl;
    try {
      state = fetch_pet(args);
      save_cache(args, state);
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "nubo-server start: cannot get pet %s from the pet service (%s): %s\n"
                   "The first start needs the pet service and a token that owns the pet.\n",
                   args.pet_id.c_str(), terminal_text(args.service).c_str(),
                   terminal_text(e.what()).c_str());
      return 1;
    }
  }
  if (stop_requested) return 0;

  mcp::Server mcp(
      {"nubo-companion", NUBO_VERSION, "nubo 本地宠物服务（领养模式）：和宠物聊天、戳一戳。"});
  Companion companion(args, state, mcp, stop_requested);
  mcp.mount(http, "/mcp");

  std::error_code listen_error;
  const int port = mcp::bind_loopback(http, args.port, &listen_error);
  if (port <= 0) {
    std::fprintf(stderr, "nubo-server start: cannot listen on 127.0.0.1:%d: %s\n", args.port,
                 listen_error.message().c_str());
    return listen_error == std::errc::address_in_use ? cli::kExitAddressInUse : cli::kExitFailed;
  }
  const auto tool = llm::find_tool(args.llm);
  // The name and the tool's path come from the service and the disk: shown, never obeyed.
  std::cout << "nubo-server start: " << terminal_text(companion.name())
            << " is listening on http://127.0.0.1:" << port << "/mcp (language model: "
            << (tool ? tool->name + " at " + terminal_text(tool->path)
                     : (args.llm ? *args.llm + " not found"
                                 : std::string("none found; install claude, codex or ollama")))
            << ")" << std::endl;

  if (!stop_requested) http.run();
  companion.stop();
  mcp.shutdown();
  std::cout << "nubo-server start: stopped" << std::endl;
  return 0;
}

}  // namespace

std::function<int()> add_command(CLI::App& program) {
  CLI::App* app = program.add_subcommand(
      "start",
      "The companion server of adopter mode: runs your pet on this computer, answering chats "
      "with a local language-model tool, at http://127.0.0.1:PORT/mcp. On the first start it "
      "fetches the pet from the pet service with your token and keeps a copy in its data folder; "
      "later starts work offline.");
  auto args = std::make_shared<Args>();
  auto llm = std::make_shared<std::string>();
  add_options(*app, *args, *llm);
  return [args, llm] { return run(*args, *llm); };
}

}  // namespace nubo::companion
