#include "local_data/catalog_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/text_bounds.h"
#include "platform/app_dirs.h"
#include "platform/oneshot.h"
#include "util/text.h"

namespace local_data {
namespace {

namespace fs = std::filesystem;
using platform::Task;
using Handle = std::shared_ptr<SharedCatalog>;

// g++ 12 destroys a lambda twice when it is a temporary inside a co_await expression: every lambda handed
// to an awaited call below is a named local, moved in.

// Runs work on the catalog on the blocking pool; the catalog takes its lock for each call.
template <class Work>
auto with_catalog(const Services& services, Handle handle, Work work) -> Task<decltype(work(handle->catalog))> {
  auto job = [handle, work]() mutable { return work(handle->catalog); };
  auto done = co_await services.files.shell.runtime().blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error().with_lead_in("local data task failed: "));
  co_return std::move(*done);
}

// The folder store, the folders' identities, the scratch folder and the engine are all worked with on the
// blocking pool; only the approvals are awaited on the command's task.
Task<util::Expected<Handle>> prepare(const Services& services, const std::string& scope) {
  const auto& store = services.files.store;
  if (!store) co_return std::unexpected(store.error());
  auto& runtime = services.files.shell.runtime();
  Handle handle = services.data.scope(scope);
  // Noted before the folders are listed: a detach from here on stops the refresh before its next file.
  const std::uint64_t stops_seen = handle->stops.load();
  auto list = [store = *store, scope] { return store->list(scope); };
  auto folders = co_await runtime.run_blocking(std::move(list));
  if (!folders) co_return std::unexpected(folders.error());
  if (folders->empty()) co_return util::fail(util::ErrorKind::not_found, std::string(kNoFolders));
  for (const auto& folder : *folders) {
    auto allowed = co_await local_files::approvals::ensure(
        services.files, scope, folder, "its spreadsheets and data files", local_files::approvals::Action::read);
    if (!allowed) co_return std::unexpected(allowed.error());
  }
  // The engine reads below the folders' paths: a folder that is no longer the directory that was attached
  // (replaced, or turned into a link) stops the work before anything there is read.
  auto settle = [store = *store, folders = *folders, cache = services.dirs.cache, scope]() -> util::Expected<fs::path> {
    for (const auto& folder : folders) {
      if (auto same = local_files::folder_store::not_replaced(*store, folder); !same)
        return std::unexpected(same.error());
    }
    return scratch_dir(cache, scope);
  };
  auto scratch = co_await runtime.run_blocking(std::move(settle));
  if (!scratch) co_return std::unexpected(scratch.error());
  auto job = [folders = std::move(*folders), scratch = *scratch, store = *store, handle, stops_seen,
              limit = services.data.refresh_limit()] {
    return handle->catalog.refresh(folders, scratch, *store, RefreshStop(limit, &handle->stops, stops_seen));
  };
  auto done = co_await runtime.blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error().with_lead_in("refresh failed: "));
  if (!*done) co_return std::unexpected(done->error());
  co_return handle;
}

struct Workbook {
  std::string path;                    // as the page sent it: the key of stored definitions
  std::shared_ptr<platform::Fd> file;  // the workbook, opened below its folder after the approval
  std::string checked;                 // the name under which the reader reaches exactly that file
};

// The workbook, checked, approved, checked again and opened; the checks and the opening run on the
// blocking pool.
Task<util::Expected<Workbook>> allowed_workbook(const Services& services, const std::string& scope,
                                                const std::string& path) {
  const auto& store = services.files.store;
  if (!store) co_return std::unexpected(store.error());
  auto& runtime = services.files.shell.runtime();
  auto check = [store = *store, scope, path] {
    return local_files::folder_store::validate_access(*store, scope, path);
  };
  auto access = co_await runtime.run_blocking(std::move(check));
  if (!access) co_return std::unexpected(access.error());
  if (kind_of(fs::path(path)) != DataKind::Spreadsheet) {
    co_return util::fail(util::ErrorKind::invalid_argument, std::string(kNotSpreadsheet));
  }
  std::string subject = util::to_valid_utf8(fs::path(path).filename().native());
  auto allowed = co_await local_files::approvals::ensure(services.files, scope, access->folder, subject,
                                                         local_files::approvals::Action::read);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto open = [store = *store, scope, path, folder = access->folder]() -> util::Expected<Workbook> {
    auto again = local_files::folder_store::validate_again(*store, scope, path, folder);
    if (!again) return std::unexpected(again.error());
    // Opened without waiting: a pipe named like a workbook must not hold the reader.
    auto file = again->open(O_RDONLY | O_NONBLOCK);
    if (!file)
      return std::unexpected(local_files::folder_store::open_failure("cannot open workbook: ", file.error(), path));
    struct stat info;
    if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return util::fail(util::ErrorKind::invalid_argument, "cannot open workbook: it is not a regular file");
    }
    auto held = std::make_shared<platform::Fd>(std::move(*file));
    std::string checked = local_files::beneath::fd_path(held->get());
    return Workbook{path, std::move(held), std::move(checked)};
  };
  co_return co_await runtime.run_blocking(std::move(open));
}

Task<util::Expected<FileTables>> file_tables(const Services& services, const std::string& scope,
                                             const std::string& path) {
  auto handle = co_await prepare(services, scope);
  if (!handle) co_return std::unexpected(handle.error());
  const auto& store = services.files.store;
  if (!store) co_return std::unexpected(store.error());
  auto work = [path, store = *store](ScopeCatalog& catalog) { return catalog.file_tables(path, *store); };
  co_return co_await with_catalog(services, *handle, std::move(work));
}

std::string seconds_text(std::chrono::steady_clock::duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

Task<util::Expected<Catalog>> cmd_local_tables(const Services& services, std::string scope) {
  auto handle = co_await prepare(services, scope);
  if (!handle) co_return std::unexpected(handle.error());
  auto work = [](ScopeCatalog& catalog) { return catalog.catalog(); };
  co_return co_await with_catalog(services, *handle, std::move(work));
}

Task<util::Expected<TableDetail>> cmd_local_describe(const Services& services, std::string scope, std::string table) {
  if (auto refused = local_files::too_long("the table name", table, local_files::kLargestName)) {
    co_return std::unexpected(*refused);
  }
  auto handle = co_await prepare(services, scope);
  if (!handle) co_return std::unexpected(handle.error());
  auto work = [table](ScopeCatalog& catalog) { return catalog.describe(table); };
  co_return co_await with_catalog(services, *handle, std::move(work));
}

Task<util::Expected<QueryResult>> cmd_local_query(const Services& services, std::string scope, std::string sql,
                                                  std::optional<std::uint32_t> limit) {
  if (auto refused = local_files::too_long("the query", sql, kLargestQueryText)) co_return std::unexpected(*refused);
  std::uint64_t rows = !limit ? kDefaultQueryRows : std::clamp<std::uint32_t>(*limit, 1, kMaxQueryRows);
  auto handle = co_await prepare(services, scope);
  if (!handle) co_return std::unexpected(handle.error());

  // The time limit belongs to this query alone: its interrupt stops this query's statements, or keeps the
  // query from starting when the limit passes while it still waits for the catalog's lock.
  auto interrupt = std::make_shared<QueryInterrupt>();
  // Not a structured binding: g++ 12 destroys its hidden object twice in a coroutine.
  auto channel = platform::OneShot<util::Expected<QueryResult>>::make();
  services.files.shell.runtime().spawn([](const Services& services, Handle handle, std::string sql, std::uint64_t rows,
                                          std::shared_ptr<QueryInterrupt> interrupt,
                                          platform::OneShot<util::Expected<QueryResult>>::Sender sender) -> Task<void> {
    auto work = [sql, rows, interrupt](ScopeCatalog& catalog) { return catalog.query(sql, rows, interrupt.get()); };
    sender.send(co_await with_catalog(services, handle, std::move(work)));
  }(services, *handle, std::move(sql), rows, interrupt, std::move(channel.first)));

  auto limit_time = services.data.query_limit();
  auto outcome = co_await channel.second.recv(limit_time);
  if (auto* answer = std::get_if<util::Expected<QueryResult>>(&outcome)) co_return std::move(*answer);
  if (std::get<platform::RecvFailure>(outcome) == platform::RecvFailure::closed) {
    co_return util::fail(util::ErrorKind::unavailable,
                         "local data task failed: the query's task ended without an answer");
  }
  interrupt->interrupt();
  co_return util::fail(util::ErrorKind::cancelled,
                       "the query took longer than " + seconds_text(limit_time) +
                           " seconds and was stopped; narrow it (filter, aggregate, or LIMIT) and try again");
}

Task<util::Expected<FileTables>> cmd_local_define_table(const Services& services, std::string scope, std::string path,
                                                        std::string sheet, std::string range,
                                                        std::optional<std::uint32_t> header_rows,
                                                        std::optional<std::string> name) {
  auto refused = local_files::too_long("the sheet name", sheet, local_files::kLargestName);
  if (!refused && name) refused = local_files::too_long("the table name", *name, local_files::kLargestName);
  if (refused) co_return std::unexpected(*refused);
  auto workbook = co_await allowed_workbook(services, scope, path);
  if (!workbook) co_return std::unexpected(workbook.error());
  auto region = spreadsheet::parse_region_ref(range, spreadsheet::kCatalogA1);
  if (!region) co_return util::fail(util::ErrorKind::invalid_argument, range + " is not a cell range like B3:G20");
  std::string range_text = spreadsheet::region_name(*region, spreadsheet::OneCell::as_range);
  std::uint32_t headers = (!header_rows || *header_rows == 0) ? 1 : std::min(*header_rows, kMaxHeaderRows);
  std::optional<std::string> table_name;
  if (name) {
    std::string trimmed(excel::trim_white_space(*name));
    if (!trimmed.empty()) table_name = std::move(trimmed);
  }

  const auto& store = services.files.store;
  if (!store) co_return std::unexpected(store.error());
  auto& runtime = services.files.shell.runtime();
  // A definition over the same sheet and range replaces the stored one; should the new one yield no table,
  // the one it replaced comes back, in its old place among the workbook's definitions (their order numbers
  // the tables of a sheet), instead of the place being left without a definition.
  struct Replaced {
    std::optional<local_files::folder_store::TableDef> definition;
    std::vector<local_files::folder_store::TableDef> stored_after;
  };
  local_files::folder_store::TableDef definition{sheet, range_text, headers, table_name};
  auto store_definition = [store = *store, path = workbook->path, definition]() -> util::Expected<Replaced> {
    Replaced replaced;
    if (auto existing = store->table_defs(path)) {
      for (const auto& def : *existing) {
        if (replaced.definition) replaced.stored_after.push_back(def);
        if (def.sheet == definition.sheet && def.range == definition.range) replaced.definition = def;
      }
    }
    if (auto stored = store->define_table(path, definition); !stored) return std::unexpected(stored.error());
    return replaced;
  };
  auto replaced = co_await runtime.run_blocking(std::move(store_definition));
  if (!replaced) co_return std::unexpected(replaced.error());

  auto tables = co_await file_tables(services, scope, workbook->path);
  if (!tables) co_return std::unexpected(tables.error());
  std::string key = "[" + sheet + " " + range_text + "]";
  for (const auto& entry : tables->skipped) {
    if (!entry.path.ends_with(key)) continue;
    auto undo = [store = *store, path = workbook->path, sheet, range_text,
                 replaced = *replaced]() -> util::Expected<void> {
      auto undone = replaced.definition ? store->define_table(path, *replaced.definition)
                                        : store->forget_table_at(path, sheet, range_text);
      // Storing a definition again puts it last: those that followed the restored one follow it again.
      for (const auto& def : replaced.stored_after) {
        if (!undone) break;
        undone = store->define_table(path, def);
      }
      return undone;
    };
    if (auto undone = co_await runtime.run_blocking(std::move(undo)); !undone)
      co_return std::unexpected(undone.error());
    co_return util::fail(util::ErrorKind::invalid_argument, range_text + " on sheet " + util::quoted_text(sheet) +
                                                                ": " + entry.reason + "; nothing was saved");
  }
  co_return std::move(*tables);
}

Task<util::Expected<FileTables>> cmd_local_forget_tables(const Services& services, std::string scope, std::string path,
                                                         std::optional<std::string> sheet) {
  auto workbook = co_await allowed_workbook(services, scope, path);
  if (!workbook) co_return std::unexpected(workbook.error());
  const auto& store = services.files.store;
  if (!store) co_return std::unexpected(store.error());
  auto forget = [store = *store, path = workbook->path, sheet] {
    std::optional<std::string_view> only_sheet;
    if (sheet) only_sheet = *sheet;
    return store->forget_tables(path, only_sheet);
  };
  if (auto forgotten = co_await services.files.shell.runtime().run_blocking(std::move(forget)); !forgotten) {
    co_return std::unexpected(forgotten.error());
  }
  co_return co_await file_tables(services, scope, workbook->path);
}

Task<util::Expected<excel::CellsView>> cmd_local_read_range(const Services& services, std::string scope,
                                                            std::string path, std::optional<std::string> sheet,
                                                            std::optional<std::string> range) {
  auto workbook = co_await allowed_workbook(services, scope, path);
  if (!workbook) co_return std::unexpected(workbook.error());
  auto job = [file = workbook->file, checked = workbook->checked, sheet, range] {
    return excel::read_cells(checked, sheet, range);
  };
  auto done = co_await services.files.shell.runtime().blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error().with_lead_in("reading the cells failed: "));
  co_return std::move(*done);
}

}  // namespace local_data
