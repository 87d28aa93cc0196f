// dalmet-desktop: the program users start. Starts a fresh log, resolves the mode and the hosted app's
// address, assembles the compiled-in context on a thread of its own, then builds the shell and runs its
// main loop until the user closes the window.
#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/channel.h"
#include "app/config.h"
#include "app/context.h"
#include "app/desktop.h"
#include "platform/app_dirs.h"
#include "platform/gtk_shell.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "util/log.h"

namespace {

constexpr int kFatalExit = 101;
constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  app::Assets assets;
  std::optional<app::AppContext> context;
  std::string failure;
};

void* assemble_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = app::build_context(std::move(job->assets));
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The context is assembled on a thread with a large stack of its own, never on the main thread's.
app::AppContext build_context_on_own_thread(app::Assets assets) {
  ContextJob job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, &assemble_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(error) << "\n";
    std::exit(kFatalExit);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "the application context failed fatally during creation: " << job.failure << "\n";
    std::exit(kFatalExit);
  }
  return std::move(*job.context);
}

// The startup notification id of this start, which lets the running copy take the focus for it.
std::string startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    if (const char* id = std::getenv(name); id && *id) return id;
  }
  return "";
}

}  // namespace

int main() {
  platform::return_memory_of_finished_commands();
  auto dirs = platform::AppDirs::from_environment();
  // A second start only brings the running copy's window forward: it must not take the log, the folder
  // store or the bridge of that copy, so it ends before touching any of them.
  std::optional<platform::single_instance::FirstCopy> first_copy;
  std::string unguarded;
  if (dirs.data) {
    auto claim = platform::single_instance::claim(*dirs.data, startup_id());
    if (auto* other = std::get_if<platform::single_instance::OtherCopy>(&claim)) {
      if (other->raised) {
        std::cerr << "Dalmet is already running; its window was brought forward.\n";
        return 0;
      }
      std::cerr << "Dalmet is already running, but its window could not be brought forward: " << other->failure << "\n";
      return 1;
    }
    if (auto* error = std::get_if<util::Error>(&claim)) unguarded = error->sentence;
    else
      first_copy.emplace(std::move(std::get<platform::single_instance::FirstCopy>(claim)));
  }
  std::filesystem::path shared_log(std::string(util::kLogPath));
#ifdef DALMET_TEST_CERTIFICATE
  // The end-to-end flavour lets concurrent test runs keep their logs apart.
  if (const char* e2e_log = std::getenv("DALMET_E2E_LOG")) shared_log = e2e_log;
#endif
  const util::Log log(platform::log_file(shared_log, platform::state_dir()));
  log.start();
  if (!unguarded.empty()) log.write("running without the one-copy guard: " + unguarded);
  // The libraries loaded on first use come from this program's own folder even after an update has
  // swapped a newer program into its place.
  if (auto held = platform::modules::hold_program_folder(); !held) log.write(held.error().sentence);
  OPENSSL_init_ssl(0, nullptr);

  auto built_in = app::channel::read_channel();
  log.write("channel: " + std::string(app::channel::name(built_in.channel)) + " app_url: " + built_in.app_url);

  auto mode = app::config::resolve_mode(built_in.app_url, app::config::Environment::from_process(), std::cerr);
  app::StartValues start{app::config::app_address(mode), built_in, app::config::auth_origins(mode), std::move(mode)};

  auto context = build_context_on_own_thread(app::embedded_assets());

  platform::ProgramIdentity identity{context.identifier, context.product_name, context.version,
                                     app::program_icon_png()};
  if (!platform::GtkShell::init_display(identity)) {
    std::cerr << "error while running Dalmet: a graphical display is needed and none could be opened; start Dalmet "
                 "from a desktop session (or under xvfb-run on a machine without a screen).\n";
    return kFatalExit;
  }
  // Declared before the runtime, so that were the program ever torn down, the runtime's tasks would be
  // stopped before the services they run against go.
  std::optional<app::Desktop> desktop;
  platform::Runtime runtime(4, 8, log);
  platform::GtkShell shell(runtime, identity);
  if (first_copy) {
    first_copy->listen([&shell, &log](std::string id) {
      log.write("started again: bringing the window forward");
      shell.run_on_main([&shell, id = std::move(id)] { shell.present_main_window(id); });
    });
  }
  shell.run_on_main([&shell, &context, &desktop, start = std::move(start)]() mutable {
    auto ready = app::setup_desktop(shell, context, std::move(start));
    if (!ready) {
      std::cerr << "Failed to setup app: " << ready.error() << "\n";
      std::_Exit(1);
    }
    desktop = std::move(*ready);
  });
  shell.run();
  // Nothing is torn down: open questions and running tasks end with the process.
  std::_Exit(0);
}
