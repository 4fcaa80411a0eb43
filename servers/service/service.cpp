#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cli/command_line.h"
#include "common/http_server.h"
#include "mcp/mcp_server.h"
#include "nubo/page_assets.h"
#include "nubo/version.h"
#include "service/pet_service.h"
#include "service/store.h"
#include "service/web_pages.h"

// The language-model runner is shared with the companion server.
#include "llm/llm.h"

namespace nubo::service {

namespace {

namespace web = nubo::http;

struct Args {
  int port = 18790;
  std::filesystem::path data;
  int qr_lifetime = 120;
  int poke_seconds = pet::kDefaultPokeSeconds;
  int session_idle_seconds = 30 * 60;
  bool check = false;
  std::string llm = "auto";
  std::string model = "qwen2.5";
  std::string database;  // empty: the data folder's SQLite file
  int db_pool = 8;
  std::string behind_proxy;
  std::string public_origin;
};

void add_options(CLI::App& app, Args& args) {
  cli::add_port(app, args.port);
  cli::add_data(app, args.data, "~/.local/share/nubo-service");
  app.add_option("--llm", args.llm,
                 "Who writes chat replies: auto is the first installed of claude, codex and "
                 "ollama, else the built-in responder; none is always the latter")
      ->type_name("TOOL")
      ->check(CLI::IsMember({"auto", "none", "claude", "codex", "ollama"}));
  cli::add_model(app, args.model);
  app.add_option("--qr-lifetime", args.qr_lifetime,
                 "Seconds a sign-in QR code stays valid, 1 to 86400")
      ->type_name("S")
      ->check(CLI::Range(1, 86400).description(""));
  cli::add_poke_seconds(app, args.poke_seconds);
  app.add_option("--session-idle-seconds", args.session_idle_seconds,
                 "Seconds an unused client session is kept, 1 to 86400")
      ->type_name("S")
      ->check(CLI::Range(1, 86400).description(""));
  app.add_flag("--check", args.check,
               "Verify the database file, print ok or damaged, and exit (0 or 1)");
  app.add_option("--database", args.database,
                 "Where the records live: sqlite:PATH (default: the data folder's file) or "
                 "postgresql://USER@HOST/DB for a service several instances share")
      ->type_name("WHERE")
      ->check(CLI::Validator(
          [](const std::string& v) {
            return v.empty() || v[0] == '-' ? std::string("expected a value") : std::string();
          },
          ""));
  app.add_option("--db-pool", args.db_pool,
                 "Connections one instance keeps to PostgreSQL, 1 to 256")
      ->type_name("N")
      ->check(CLI::Range(1, 256).description(""));
  auto* proxy = app.add_option("--behind-proxy", args.behind_proxy,
                               "The instance is served through a reverse proxy at ADDR, an "
                               "address on this machine such as 127.0.0.1")
                    ->type_name("ADDR")
                    ->check(CLI::ValidIPV4.description(""));
  app.add_option("--public-origin", args.public_origin,
                 "With --behind-proxy: the origin the proxy serves (https://HOST[:PORT]); "
                 "accepted in Host and Origin, and the base of the sign-in pages' links")
      ->type_name("ORIGIN")
      ->needs(proxy)
      ->check(CLI::Validator(
          [](const std::string& v) {
            return mcp::plain_origin(v).empty() ? std::string("expected http(s)://HOST[:PORT]")
                                                : std::string();
          },
          ""));
}

// The data folder: made 0700 when we create it. A folder the user already has keeps its mode (it
// may be shared on purpose); we only warn when others could write into it.
bool prepare_data_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::is_directory(dir, ec);
  if (!existed) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "nubo-server service: cannot create %s: %s\n", dir.c_str(),
                   ec.message().c_str());
      return false;
    }
    fs::permissions(dir, fs::perms::owner_all, ec);
    return true;
  }
  const fs::perms p = fs::status(dir, ec).permissions();
  if (!ec && (p & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none)
    std::fprintf(stderr,
                 "nubo-server service: warning: others can write into the data folder %s; "
                 "database files there that are not this user's, or that others may write, are "
                 "refused\n",
                 dir.c_str());
  return true;
}

void html(web::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  // The sign-in pages must not be framed by other sites (a framed button can be clicked blind).
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "text/html; charset=utf-8");
}

void add_login_routes(web::Server& http, PetService& service, LoginKind kind,
                      const std::string& path, const std::string& field,
                      const std::string& public_origin) {
  // A form sent from a page of another site is refused on its head, before its body is read.
  http.add_head_check(
      [path, public_origin](const web::Request& req) -> std::optional<web::Response> {
        if (req.method != "POST" || req.path != path || !req.has_header("Origin") ||
            mcp::is_allowed_origin(req.get_header_value("Origin"), public_origin))
          return std::nullopt;
        web::Response res;
        html(res, message_page("无法登录", "这个请求不是从本机的登录页发出的。"), 403);
        return res;
      });
  http.Get(path, [&service, kind, path, field](const web::Request& req, web::Response& res) {
    const std::string id = req.get_param_value(field.c_str());
    LoginPageView view = service.login_page(kind, id);
    html(res, login_page(kind, view, path, field, id),
         view.state == LoginPageView::State::kUnknown ? 404 : 200);
  });
  http.Post(path, [&service, kind](const web::Request& req, web::Response& res) {
    const std::string field = kind == LoginKind::kQr ? "scene" : "session";
    try {
      auto done =
          service.confirm_login(kind, req.get_param_value(field.c_str()),
                                req.get_param_value("nonce"), req.get_param_value("choice"));
      if (!done)
        return html(
            res,
            message_page("登录已失效", kind == LoginKind::kQr ? "二维码已过期，请重试。"
                                                              : "Google 登录已过期，请重试。"),
            410);
      html(res, message_page("登录成功", *done));
    } catch (const std::invalid_argument& e) {
      html(res, message_page("无法登录", e.what()), 400);
    }
  });
}

int run(Args& args) {
  if (args.data.empty()) args.data = cli::data_home("nubo-service");
  if (args.data.empty()) {
    std::fputs("nubo-server service: no home folder; pass --data DIR\n", stderr);
    return cli::kExitUsage;
  }
  if (args.database.empty()) args.database = "sqlite:" + (args.data / "nubo-service.db").string();
  if (!args.behind_proxy.empty() && !mcp::is_loopback_host(args.behind_proxy)) {
    // The instances listen on loopback only: a proxy elsewhere could not reach them.
    std::fputs("nubo-server service: --behind-proxy must be an address on this machine\n", stderr);
    return cli::kExitUsage;
  }
  if (args.check) {
    try {
      auto store = open_store(args.database, 1);
      const bool ok = store->intact();
      std::puts(ok ? "ok" : "damaged");
      return ok ? 0 : 1;
    } catch (const std::exception& e) {
      std::printf("damaged: %s\n", e.what());
      return 1;
    }
  }

  web::Server http;
  // The same-user rule is for one person's service; a shared one answers its proxy alone.
  if (!args.behind_proxy.empty()) http.accept_only_from(args.behind_proxy);
  llm::Runner runner;
  std::atomic<bool> stop_requested{false};
  // Before any thread starts, so that every thread leaves SIGINT/SIGTERM to the watcher.
  mcp::stop_on_signals([&] {
    stop_requested = true;
    runner.cancel();  // chats still being answered end now instead of holding the exit
    http.stop();
  });

  if (!prepare_data_dir(args.data)) return 1;

  std::unique_ptr<Store> store;
  try {
    ::umask(077);
    store = open_store(args.database, args.db_pool);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nubo-server service: %s\n", e.what());
    return 1;
  }

  mcp::Options mcp_options;
  mcp_options.public_origin = args.public_origin;
  mcp_options.session_idle_timeout = std::chrono::seconds(args.session_idle_seconds);
  mcp::Server mcp(
      {"nubo-pet-service", NUBO_VERSION, "nubo 本地宠物服务：登录、选择和领养宠物、聊天、戳一戳。"},
      mcp_options);
  // Each client session that opens or ends, with how many are open: a client that keeps opening
  // new sessions shows here.
  mcp.on_session_start([&mcp](mcp::Session&) {
    std::cout << "nubo-server service: client session opened (" << mcp.session_count() << " open)"
              << std::endl;
  });
  mcp.on_session_end([&mcp](mcp::Session&) {
    std::cout << "nubo-server service: client session ended (" << mcp.session_count() << " open)"
              << std::endl;
  });
  ServiceOptions options;
  options.qr_lifetime_s = args.qr_lifetime;
  options.poke_effect_ms = args.poke_seconds * 1000;
  // Who writes the chat replies.
  std::string writer = "built-in responder";
  if (args.llm != "none") {
    const std::optional<std::string> wanted =
        args.llm == "auto" ? std::nullopt : std::optional(args.llm);
    if (auto tool = llm::find_tool(wanted)) {
      writer = tool->name + " at " + tool->path;
      options.responder = [&runner, wanted, model = args.model, dir = args.data.string()](
                              const Pet& pet, const std::string& message,
                              const std::vector<ChatLine>&) {
        llm::RunOptions run;
        // Not the folder the service happened to be started in: the tool has no business there.
        run.working_dir = dir;
        return runner.run(wanted, pet.name, message, model, run).pieces;
      };
    } else if (wanted) {
      writer = "built-in responder (" + *wanted + " not found)";
    }
  }
  PetService service(*store, mcp, options);

  mcp.mount(http, "/mcp");

  http.Get("/", [](const web::Request&, web::Response& res) {
    res.set_content(home_page(), "text/html; charset=utf-8");
  });
  http.Get("/adopt", [&](const web::Request&, web::Response& res) {
    res.set_content(adopt_page(store->adoptable()), "text/html; charset=utf-8");
  });
  http.Get(R"(/qr/([0-9a-f]{1,64})\.png)", [&](const web::Request& req, web::Response& res) {
    auto png = service.qr_image(req.matches[1]);
    res.set_header("Cache-Control", "no-store");
    if (!png) {
      res.status = 404;
      res.set_content("二维码已过期", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(*png, "image/png");
  });
  add_login_routes(http, service, LoginKind::kQr, "/login/confirm", "scene", args.public_origin);
  add_login_routes(http, service, LoginKind::kGoogle, "/login/google", "session",
                   args.public_origin);
  // Everything else is the page bundle: /embed/nubo/, /assets/*, /pet-packages/nubo/*.json.
  http.Get(R"(/.*)", [](const web::Request& req, web::Response& res) {
    const page_assets::Asset* asset = page_assets::find(req.path);
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    // Host pages on any site may read the published pet package files.
    if (req.path.rfind("/pet-packages/", 0) == 0)
      res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(std::string(asset->body), std::string(asset->content_type));
  });

  std::error_code listen_error;
  const int port = mcp::bind_loopback(http, args.port, &listen_error);
  if (port <= 0) {
    std::fprintf(stderr, "nubo-server service: cannot listen on 127.0.0.1:%d: %s\n", args.port,
                 listen_error.message().c_str());
    service.stop();
    return listen_error == std::errc::address_in_use ? cli::kExitAddressInUse : cli::kExitFailed;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Behind a proxy, the links the service hands out (QR codes, sign-in pages) are the proxy's.
  service.set_base_url(args.public_origin.empty() ? base : mcp::plain_origin(args.public_origin));
  std::cout << "nubo-server service: listening on " << base
            << "/mcp (database: " << redacted(args.database) << "; chat replies: " << writer
            << (args.behind_proxy.empty() ? "" : "; behind the proxy at " + args.behind_proxy)
            << ")" << std::endl;

  if (!stop_requested) http.run();
  service.stop();
  mcp.shutdown();
  std::cout << "nubo-server service: stopped" << std::endl;
  return 0;
}

}  // namespace

std::function<int()> add_command(CLI::App& program) {
  CLI::App* app = program.add_subcommand(
      "service",
      "The local pet service on 127.0.0.1: MCP at /mcp (sign-in, pets, chat, the pet's state), "
      "the sign-in confirmation pages, the adoption page at /adopt and the page bundle "
      "(/embed/nubo/).");
  auto args = std::make_shared<Args>();
  add_options(*app, *args);
  return [args] { return run(*args); };
}

}  // namespace nubo::service
