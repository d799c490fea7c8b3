/*
 * Turns recorded run rows into JSON objects, JSON Lines, CSV and an aligned terminal table.
 * RowJson is the common step: the CSV looks each column name from RecordColumns up in that object
 * and JSON Lines dumps it, so both share one set of field names, while the table reads the row's
 * fields directly. Dump replaces bytes that are not valid UTF-8 instead of throwing, and CsvField
 * and Cell make each value fit one field or one line.
 */
#include "record/history_format.h"

#include <algorithm>
#include <cstdio>

namespace tolvar {
namespace {

std::string Dump(const nlohmann::json& value) {
  try {
    // Indent -1 gives a single line with no newlines, which JSON Lines needs; the replace handler
    // substitutes invalid UTF-8 instead of throwing, so only another failure, such as allocation,
    // reaches the catch and yields the literal null.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

// Strings go in raw (without JSON quotes), null stays an empty field, and numbers or other values
// go in as their JSON text. Only a field holding a comma, quote, CR or LF is quoted, with each
// quote doubled: a"b becomes "a""b".
std::string CsvField(const nlohmann::json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (!value.is_null()) {
    text = Dump(value);
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string BaseName(const std::string& path) {
  // Only '/' counts as a separator; a path with none comes back whole, and one ending in '/' gives
  // an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Duration(int64_t ms) {
  char text[32];
  // Under 60 whole seconds the text shows tenths from the milliseconds, e.g. 5400 gives 5.4s; from
  // 60 on it shows minutes and seconds, e.g. 125000 gives 2:05. 59999 still takes the first form,
  // since s is 59, and prints 60.0s.
  const int64_t s = ms / 1000;
  if (s >= 60) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  }
  return text;
}

// A cell on one line: control characters (a line break in a device's text)
// would break the table.
std::string Cell(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char keeps bytes from 0x80 up, such as UTF-8 multibyte sequences, out
    // of the < 0x20 test, so they stay.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

}  // namespace

nlohmann::json RowJson(const RunRow& r) {
  nlohmann::json j = nlohmann::json::object();
  try {
    // Unset optionals become JSON null, which CsvField later writes as an empty field.
    auto optional = [](const std::optional<int>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    j["id"] = r.id;
    j["started"] = r.started;
    // An empty ended means the run has not finished, shown as null rather than an empty string.
    j["ended"] = r.ended.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.ended);
    j["host"] = r.host;
    j["program_version"] = r.programVersion;
    j["kind"] = r.kind;
    j["port"] = r.port;
    j["usb_path"] = r.usbPath;
    j["serial"] = r.serial;
    j["model"] = r.model;
    j["hardware_name"] = r.hardwareName;
    j["version_before"] = r.versionBefore;
    j["version_after"] = r.versionAfter;
    j["file_name"] = r.fileName;
    j["file_sha256"] = r.fileSha256;
    j["package_version"] = r.packageVersion;
    j["exit_code"] = optional(r.exitCode);
    j["result"] = optional(r.result);
    j["outcome"] = r.outcome;
    j["outcome_text"] = r.outcomeText;
    j["bytes_sent"] = r.bytesSent;
    j["duration_ms"] = r.durationMs;
    j["pid"] = r.pid;
  } catch (const std::exception&) {
    // Only running out of memory gets here: what was set stays.
  }
  return j;
}

std::string HistoryJsonLines(const std::vector<RunRow>& rows) {
  std::string out;
  for (const RunRow& r : rows) out += Dump(RowJson(r)) + "\n";
  return out;
}

std::string HistoryCsv(const std::vector<RunRow>& rows) {
  const std::vector<std::string>& columns = RecordColumns();
  std::string out;
  // The header is the column names alone, in RecordColumns order, which the cells below follow.
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  for (const RunRow& r : rows) {
    const nlohmann::json j = RowJson(r);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const auto it = j.find(columns[i]);
      // A column with no key in RowJson's object yields an empty field, so every line keeps the
      // same number of commas.
      if (it != j.end()) out += CsvField(*it);
    }
    out += "\r\n";
  }
  return out;
}

std::string HistoryTable(const std::vector<RunRow>& rows) {
  std::vector<std::vector<std::string>> lines;
  lines.push_back({"ID", "STARTED", "KIND", "SERIAL", "MODEL", "BEFORE", "AFTER", "FILE", "OUTCOME", "TOOK"});
  for (const RunRow& r : rows) {
    std::vector<std::string> line = {std::to_string(r.id), r.started, r.kind, r.serial, r.model, r.versionBefore,
                                     r.versionAfter, BaseName(r.fileName), r.outcome,
                                     r.ended.empty() ? "" : Duration(r.durationMs)};
    // Cell runs before the widths are measured, so the widths match the text that is printed.
    for (std::string& cell : line) cell = Cell(std::move(cell));
    lines.push_back(std::move(line));
  }
  std::vector<size_t> widths(lines[0].size(), 0);
  for (const auto& line : lines) {
    // Widths count bytes (std::string::size), taking the widest cell of each column, header
    // included.
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const auto& line : lines) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Every cell but the last is padded to its column's width plus two spaces: with a width of
      // 5, a 2-byte cell gets 5 spaces after it.
      if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
    }
    // Trims the padding left by empty trailing cells; if the line were all spaces, npos + 1 wraps
    // to 0 and the whole line is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + "\n";
  }
  return out;
}

}  // namespace tolvar
