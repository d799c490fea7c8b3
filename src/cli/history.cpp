/*
 * Prints the upgrade record for --history. It opens the record only when its file exists, filters
 * by serial and date inside the record, and writes the rows as one JSON line each, as CSV or as a
 * table.
 */
#include "cli/history.h"

#include <sys/stat.h>

#include <cstdio>

#include "job/exit_codes.h"
#include "record/history_format.h"
#include "record/upgrade_record.h"

namespace tolvar {

int RunHistory(const CommandLine& cl, JsonLines* json) {
  const std::string path = RecordPath();
  std::vector<RunRow> rows;
  struct stat st {};
  // Reading the history never creates the record.
  if (stat(path.c_str(), &st) == 0) {
    std::string error;
    std::unique_ptr<UpgradeRecord> record = UpgradeRecord::Open(path, &error);
    HistoryFilter filter;
    if (!cl.serial.empty()) filter.serial = cl.serial;
    if (!cl.since.empty()) filter.since = cl.since;
    // Both a failed open and a failed query end here, with the record's own last error or the
    // error from Open.
    if (!record || !record->History(filter, &rows)) {
      std::fprintf(stderr, "The upgrade record %s cannot be read: %s\n", path.c_str(),
                   record ? record->LastError().c_str() : error.c_str());
      return static_cast<int>(ProgramExit::RecordUnreadable);
    }
  }
  if (json) {
    // Each row is its own "record" line, so an empty history writes no lines.
    for (const RunRow& row : rows) json->Write("record", RowJson(row));
  } else {
    const std::string text = cl.historyFormat == HistoryFormat::Csv ? HistoryCsv(rows) : HistoryTable(rows);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

}  // namespace tolvar
