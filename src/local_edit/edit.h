// Cell edits of one worksheet of an .xlsx or .xlsm workbook in an attached folder, end to end: the
// assistant's edit (`cmd_edit_cells`) is shown to the user and approved first; the user's own edit
// (`cmd_user_edit_cells`) asks nothing. Both validate the edits, check the workbook, take the
// workbook-change lock, read the cells' current contents, then on the blocking pool patch the workbook,
// recalculate and store the results, record the edit for undo and replace the file; the answer lists every
// change with its old and new content, the recalculated cells and a note for the assistant.
//
// The other workbook changes share `workbook_to_change` (the in-place check of a path) and `file_name`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_edit/calc.h"
#include "local_edit/cell_edit.h"
#include "local_edit/services.h"
#include "local_edit/workbook_file.h"
#include "local_files/access.h"
#include "platform/shell.h"
#include "util/file_kind.h"

namespace local_edit {

inline constexpr std::size_t kMostEdits = 1000;
inline constexpr std::size_t kMostQuestionLines = 12;

struct CellChange {
  std::string cell;
  nlohmann::ordered_json before;
  nlohmann::ordered_json after;

  nlohmann::ordered_json to_json() const;
};

struct EditResult {
  std::string edit_id;
  std::string path;
  std::string sheet;
  std::vector<CellChange> changes;
  std::vector<ShownCell> shown;
  std::vector<std::string> uncalculated;
  std::string note;

  nlohmann::ordered_json to_json() const;
};

// The final name's text after its last "." (none for a name whose only "." leads), lower-cased.
using util::file_kind::extension;

// The folder that holds an existing .xlsx or .xlsm workbook at `path`, open, with the path resolved in it;
// refusals name the other spreadsheet kinds differently for the user and for the assistant.
util::Expected<local_files::folder_store::Access> workbook_to_change(const Services& services, std::string_view scope,
                                                                     std::string_view path, bool by_user);

// The first sentence of the note of every change to a workbook: where it was saved, and that it can be taken
// back.
std::string saved_note();

// The "after" of a change.
nlohmann::ordered_json shown(const NewValue& value);
// "B2: 5 → 7.0"
std::string describe(const CellChange& change);
// The first twelve changes described, then "and {} more cells".
std::vector<std::string> question_lines(const std::vector<CellChange>& changes);
// The note's sentence about formula results; begins with a space.
std::string formula_note(const std::optional<Calculated>& calculated, bool writes_formula);

platform::Task<util::Expected<EditResult>> change_cells(const Services& services, std::string scope, std::string path,
                                                        std::optional<std::string> sheet,
                                                        std::vector<CellEditInput> edits, bool by_user);

platform::Task<util::Expected<EditResult>> cmd_edit_cells(const Services& services, std::string scope, std::string path,
                                                          std::optional<std::string> sheet,
                                                          std::vector<CellEditInput> edits);
platform::Task<util::Expected<EditResult>> cmd_user_edit_cells(const Services& services, std::string scope,
                                                               std::string path, std::optional<std::string> sheet,
                                                               std::vector<CellEditInput> edits);

}  // namespace local_edit
