#pragma once
// The upgrade history for people and for other programs.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record/upgrade_record.h"

namespace tolvar {

// A table for a terminal: one line a run (time, kind, serial, model, the
// versions, the file, the outcome, how long it took), under a header line.
std::string HistoryTable(const std::vector<RunRow>& rows);

// RFC 4180 CSV: a header line with every column's name, then a line a row
// (CRLF line ends; a field with a comma, a quote or a line break is quoted).
// NULL reads as an empty field.
std::string HistoryCsv(const std::vector<RunRow>& rows);

// The row as an object whose names are the columns'; ended, exit_code and
// result are null when not set.
nlohmann::json RowJson(const RunRow& row);
// One object a line (JSON Lines). Text that is not UTF-8 is replaced, never
// refused.
std::string HistoryJsonLines(const std::vector<RunRow>& rows);

}  // namespace tolvar
