// What the folder and file commands work with, made once at start-up and handed to them, so that a
// command cannot be built without the state it needs.
#pragma once

#include <memory>

#include "documents/ocr.h"
#include "local_files/document_text.h"
#include "local_files/folder_store.h"
#include "platform/job_lane.h"
#include "platform/shell.h"
#include "util/log.h"

namespace local_files::approvals {
class Approvals;
}

namespace local_files {

struct Services {
  platform::Shell& shell;  // dialogs, the folder picker, events to pages, opening files, the runtime
  approvals::Approvals& approvals;
  // The folder store, or the missing-store failure when it did not open: the program runs on without it.
  util::Expected<std::shared_ptr<folder_store::FolderStore>> store;
  // The text of documents already read or searched; copies of these services share the one cache.
  std::shared_ptr<document_text::TextCache> text_cache = std::make_shared<document_text::TextCache>();
  // Text recognition's own threads and queue, so that images waiting to be read hold no thread of the
  // blocking pool; copies share them.
  std::shared_ptr<platform::JobLane> recognitions =
      std::make_shared<platform::JobLane>(documents::most_recognitions_at_once(), documents::kMostWaitingRecognitions);

  // The program's log, which comes with the runtime.
  const util::Log& log() const { return shell.runtime().log(); }
};

}  // namespace local_files
