// dalmet-invoke: runs the real command dispatcher on a headless shell for scripted scenarios.
//
// Reads one JSON request per line on standard input, {"id": ..., "cmd": "...", "args": {...}}, and writes one
// JSON line per answer ({"id": ..., "ok": value}, {"id": ..., "error": "sentence", "kind": "not found"} or {"id": ...,
// "bytes":
// "<base64>"}) and one per event sent to a page ({"event": "...", "payload": ...}). Requests run one after
// another, except those with "wait": false, which start without waiting for their answer. Exits once standard
// input has ended and every answer is written.
//
// Options:
//   --data-dir DIR, --cache-dir DIR   instead of the XDG folders
//   --pick PATH                       what the folder picker answers, in order (none left means cancel)
//   --approve allow|always|deny|none  how approval questions are answered (none leaves them open)
//   --page-ui                         behave as a page that has registered its approval view
//   --approval-timeout-ms N           shorten the time a question waits for its answer
//   --query-timeout-ms N              shorten the time limit of a local data query
//   --log-file PATH                   write the log there instead of the usual file
//   --bridge-info                     first write {"bridge": {"port": N, "token": "..."}} once the WebSocket
//                                     bridge listens, for scenarios that talk to it
// Dialogs and hand-overs to other applications are reported as {"dialog": {...}} and {"open": {...}} lines.
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "local_files/approvals.h"
#include "local_files/bridge_state.h"
#include "platform/headless_shell.h"
#include "platform/memory.h"
#include "util/json_text.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace {

struct Options {
  platform::AppDirs dirs = platform::AppDirs::from_environment();
  std::deque<std::string> picks;
  std::string approve = "none";
  bool page_ui = false;
  std::optional<std::chrono::milliseconds> approval_timeout;
  std::optional<std::chrono::milliseconds> query_timeout;
  bool bridge_info = false;
  std::filesystem::path log_file{std::string(util::kLogPath)};
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "dalmet-invoke: " << problem << "\n"
            << "usage: dalmet-invoke [--data-dir DIR] [--cache-dir DIR] [--pick PATH]... "
               "[--approve allow|always|deny|none] [--page-ui] [--approval-timeout-ms N] [--query-timeout-ms N] "
               "[--log-file PATH] [--bridge-info]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data-dir") o.dirs.data = value();
    else if (arg == "--cache-dir")
      o.dirs.cache = value();
    else if (arg == "--pick")
      o.picks.push_back(value());
    else if (arg == "--approve") {
      o.approve = value();
      if (o.approve != "allow" && o.approve != "always" && o.approve != "deny" && o.approve != "none") {
        usage("--approve takes allow, always, deny or none");
      }
    } else if (arg == "--page-ui")
      o.page_ui = true;
    else if (arg == "--approval-timeout-ms")
      o.approval_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--query-timeout-ms")
      o.query_timeout = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--log-file")
      o.log_file = value();
    else if (arg == "--bridge-info")
      o.bridge_info = true;
    else
      usage("unknown option " + arg);
  }
  return o;
}

std::string base64(const app::Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class Output {
 public:
  void line(const nlohmann::ordered_json& j) {
    text({j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
  // A line whose JSON text is already written, in pieces that are written one after the other.
  void text(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mutex_);
    for (auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts the requests still waiting for their answer.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_below(size_t limit) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ < limit; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Requests are read through std::cin and answers written with stdio: unsynchronised, a request line of
  // megabytes is read in a buffer instead of a character at a time.
  std::ios::sync_with_stdio(false);
  platform::return_memory_of_finished_commands();
  Options options = parse(argc, argv);
  Output out;
  Outstanding outstanding;
  std::mutex picks_mutex;

  platform::Runtime runtime(4, 8, util::Log(options.log_file));
  platform::HeadlessShell* shell_ptr = nullptr;
  std::shared_ptr<const app::Commands> commands;

  platform::HeadlessShell::Hooks hooks;
  hooks.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) -> util::Expected<void> {
    out.line({{"event", event}, {"payload", payload}});
    if (event == "dalmet-approval-request" && options.approve != "none") {
      // Answer as the page would, through the command, on the main thread.
      std::string id = payload.value("id", "");
      std::string decision = options.approve;
      shell_ptr->run_on_main([&, id, decision] {
        commands->dispatch({"cmd_resolve_approval", nlohmann::json{{"id", id}, {"decision", decision}},
                            app::Reply([](app::Outcome) {})});
      });
    }
    return {};
  };
  hooks.dialog = [&](const platform::MessageDialog& d) -> std::optional<bool> {
    out.line({{"dialog", {{"title", d.title}, {"message", d.message}}}});
    if (options.approve == "none") return std::nullopt;
    return options.approve != "deny";
  };
  hooks.pick = [&]() -> std::optional<std::optional<std::string>> {
    std::lock_guard lock(picks_mutex);
    if (options.picks.empty()) return std::optional<std::string>();
    auto path = options.picks.front();
    options.picks.pop_front();
    return std::optional<std::string>(path);
  };
  hooks.open_path = [&](const std::string& path, platform::OpenHow how) -> util::Expected<void> {
    out.line({{"open", {{"path", path}, {"reveal", how == platform::OpenHow::reveal}}}});
    return {};
  };
  hooks.open_url = [&](const std::string& url) -> util::Expected<void> {
    out.line({{"open", {{"url", url}}}});
    return {};
  };

  platform::HeadlessShell shell(runtime, hooks);
  shell_ptr = &shell;
  app::SetupConfig config{options.dirs};
  if (options.approval_timeout) config.approval_limit = *options.approval_timeout;
  if (options.query_timeout) config.query_limit = *options.query_timeout;
  shell.run_on_main_and_wait([&] { commands = app::setup(shell, config); });
  if (options.page_ui) local_files::approvals::cmd_register_approval_ui(commands->services().files);
  if (options.bridge_info) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto bridge = commands->services().bridge->current();
    while (!bridge && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      bridge = commands->services().bridge->current();
    }
    if (bridge) out.line({{"bridge", {{"port", bridge->port}, {"token", bridge->token}}}});
    else
      out.line({{"bridge", nullptr}});
  }

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = util::parse_json(text);
    nlohmann::json request = parsed ? std::move(parsed->value) : nlohmann::json();
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.line({{"error", "bad request line: expected {\"id\": ..., \"cmd\": \"...\", \"args\": {...}}"}});
      continue;
    }
    nlohmann::json id = request.value("id", nlohmann::json());
    bool wait = request.value("wait", true);
    outstanding.add();
    auto answered = std::make_shared<std::promise<void>>();
    auto answered_future = answered->get_future();
    auto finish = [&outstanding, answered] {
      answered->set_value();
      outstanding.done();
    };
    app::Reply reply([&out, finish, id](app::Outcome outcome) {
      if (auto* written = std::get_if<util::JsonText>(&outcome)) {
        // {"id":ID,"ok":VALUE}: the page's answer {"ok":VALUE} as it was written, behind the id.
        auto head = "{\"id\":" + id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ",";
        out.text({head, std::string_view(written->page_answer()).substr(1)});
        return finish();
      }
      nlohmann::ordered_json line;
      line["id"] = id;
      if (auto* value = std::get_if<nlohmann::ordered_json>(&outcome)) line["ok"] = std::move(*value);
      else if (auto* bytes = std::get_if<app::Bytes>(&outcome))
        line["bytes"] = base64(*bytes);
      else {
        const auto& failure = std::get<app::Failure>(outcome);
        line["error"] = failure.sentence;
        line["kind"] = util::kind_name(failure.kind);
      }
      out.line(line);
      finish();
    });
    std::string command = request["cmd"];
    app::Invocation call{command, request.value("args", nlohmann::json::object()), std::move(reply),
                         util::repeated_below(parsed->repeated, "args")};
    shell.run_on_main([&commands, &out, finish, id, command, call = std::move(call)]() mutable {
      if (!commands->dispatch(std::move(call))) {
        out.line({{"id", id}, {"error", "unknown command: " + command}});
        finish();
      }
    });
    if (wait) answered_future.wait();
  }
  outstanding.wait_below(1);
  // Tasks may still run after the last answer (the bridge, a chat's refresh) against the shell and the
  // commands' services, which go as main returns: the runtime stops and joins its workers first.
  runtime.stop();
  return 0;
}
