// A headless shell with an approval service and a folder store, and one folder attached to the chat "chat"
// in mode "auto", for tests of the file operations. The store is opened as the program opens it, with its
// own places; tests of what must hold on either road also run it without them.
#pragma once

#include <memory>

#include "local_files/approvals.h"
#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/headless_shell.h"
#include "tests/support/program_store.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace test_support {

// The two roads an open below an attached folder takes: the program's, whose own places make each open go
// name by name so that every folder on the way is judged, and the kernel's single openat2 call, taken when
// no own places are given.
enum class Opens { as_program, by_kernel };

struct FilesFixture {
  TempDir dir;
  platform::Runtime runtime{2, 2, util::Log(dir.path() / "log")};  // the log goes to the test's own folder
  std::unique_ptr<platform::HeadlessShell> shell;
  std::shared_ptr<local_files::approvals::Approvals> approval_service =
      std::make_shared<local_files::approvals::Approvals>(std::chrono::milliseconds(300));
  std::shared_ptr<local_files::folder_store::FolderStore> store;
  local_files::Services services;
  local_files::folder_store::AttachedFolder folder;
  std::string root;  // the attached folder

  explicit FilesFixture(platform::HeadlessShell::Hooks hooks = {}, Opens opens = Opens::as_program)
      : shell(std::make_unique<platform::HeadlessShell>(runtime, std::move(hooks))),
        store(opens == Opens::as_program
                  ? open_store_as_program({dir.path() / "app", dir.path() / "cache"}, runtime.log())
                  : local_files::folder_store::FolderStore::open(dir.path() / "app").value()),
        services{*shell, *approval_service, store} {
    root = dir.str("root");
    std::filesystem::create_directories(root);
    folder = store->attach("chat", root).value();
    store->set_approval("chat", folder.id, local_files::folder_store::ApprovalMode::automatic).value();
  }
  // The runtime stops first: a task still running must not run into the services or the shell as they go.
  ~FilesFixture() {
    runtime.stop();
    shell.reset();
  }
  std::string at(const std::string& relative) const { return root + "/" + relative; }
  std::string write(const std::string& relative, const std::string& content) const {
    return dir.write("root/" + relative, content).string();
  }
};

}  // namespace test_support
