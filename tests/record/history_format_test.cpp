// The history as a table, as CSV read back by an RFC 4180 reader, and as
// JSON lines read back by nlohmann.
#include "record/history_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace tolvar {
namespace {

// A finished run whose texts carry everything CSV must quote, and one that
// has not ended (ended, exit_code and result NULL).
std::vector<RunRow> Rows() {
  RunRow done;
  done.id = 7;
  done.started = "2026-12-15T16:40:12+01:00";
  done.ended = "2026-12-15T16:41:02+01:00";
  done.host = "bench-7";
  done.programVersion = "3.3";
  done.kind = "silent";
  done.port = "COM65 /dev/ttyACM0";
  done.usbPath = "1-1.3";
  done.serial = "S1,\"2\"";
  done.model = "KD6415";
  done.hardwareName = "KD6415-SR";
  done.versionBefore = "306044";
  done.versionAfter = "306100";
  done.fileName = "/srv/firmware/KD6415 306100.pkg";
  done.fileSha256 = std::string(64, 'a');
  done.packageVersion = "306100";
  done.exitCode = 300;
  done.result = 0;
  done.outcome = "upgraded";
  done.outcomeText = "Upgrade succeeded.\r\nThe scanner restarts: \xc3\xa9tape 2";
  done.bytesSent = 2000;
  done.durationMs = 50123;
  done.pid = 4242;

  RunRow open;
  open.id = 8;
  open.started = "2026-12-15T17:00:00+01:00";
  open.kind = "window";
  open.serial = "S\xff";  // a device's byte that is no UTF-8
  open.outcome = "interrupted";
  open.result = -202;
  open.pid = 4243;
  return {done, open};
}

// Every column's text as CSV holds it ("" for NULL).
std::vector<std::string> Texts(const RunRow& r) {
  auto opt = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); };
  return {std::to_string(r.id), r.started, r.ended, r.host, r.programVersion, r.kind, r.port, r.usbPath, r.serial,
          r.model, r.hardwareName, r.versionBefore, r.versionAfter, r.fileName, r.fileSha256, r.packageVersion,
          opt(r.exitCode), opt(r.result), r.outcome, r.outcomeText, std::to_string(r.bytesSent),
          std::to_string(r.durationMs), std::to_string(r.pid)};
}

// RFC 4180: records end with CRLF; a quoted field may hold commas, doubled
// quotes and line breaks. Empty on a malformed text.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return {};
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          field += text[i];
        }
      }
    }
    while (i < text.size() && text[i] != ',' && text[i] != '\r') {
      if (text[i] == '"' || text[i] == '\n') return {};  // a quote or a bare line break in an unquoted field
      field += text[i++];
    }
    if (i >= text.size()) return {};  // the last record has its CRLF too
    record.push_back(field);
    field.clear();
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '\n') return {};
    i += 2;
    records.push_back(record);
    record.clear();
  }
  return records;
}

TEST(HistoryCsv, ReadsBackAsEveryColumnOfEveryRow) {
  const std::vector<RunRow> rows = Rows();
  const auto records = ReadCsv(HistoryCsv(rows));
  ASSERT_EQ(records.size(), rows.size() + 1) << HistoryCsv(rows);
  EXPECT_EQ(records[0], RecordColumns());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(records[i + 1], Texts(rows[i])) << "row " << i;

  const auto empty = ReadCsv(HistoryCsv({}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], RecordColumns());
}

TEST(HistoryJson, OneObjectALineNamedAsTheColumns) {
  const std::vector<RunRow> rows = Rows();
  std::istringstream lines(HistoryJsonLines(rows));
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) {
    objects.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(objects.back().is_discarded()) << line;
  }
  ASSERT_EQ(objects.size(), rows.size());
  for (nlohmann::json& o : objects) {
    ASSERT_TRUE(o.is_object());
    std::vector<std::string> names;
    for (const auto& item : o.items()) names.push_back(item.key());
    std::vector<std::string> columns = RecordColumns();
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(names, columns);  // an object's names come sorted
  }
  nlohmann::json& done = objects[0];
  EXPECT_EQ(done["id"], 7);
  EXPECT_EQ(done["ended"], "2026-12-15T16:41:02+01:00");
  EXPECT_EQ(done["exit_code"], 300);
  EXPECT_EQ(done["result"], 0);
  EXPECT_EQ(done["serial"], "S1,\"2\"");
  EXPECT_EQ(done["outcome_text"], rows[0].outcomeText);
  EXPECT_EQ(done["bytes_sent"], 2000);
  EXPECT_EQ(done["duration_ms"], 50123);
  EXPECT_EQ(done["file_name"], "/srv/firmware/KD6415 306100.pkg");

  nlohmann::json& open = objects[1];
  EXPECT_TRUE(open["ended"].is_null());
  EXPECT_TRUE(open["exit_code"].is_null());
  EXPECT_EQ(open["result"], -202);
  EXPECT_EQ(open["serial"], "S\xef\xbf\xbd");  // the stray byte as U+FFFD
  EXPECT_EQ(open["version_after"], "");
}

TEST(HistoryTable, ALineARunInAlignedColumns) {
  std::vector<RunRow> rows = Rows();
  const std::string table = HistoryTable(rows);
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << table;  // the line break in the outcome text stays out
  const size_t outcomeColumn = lines[0].find("OUTCOME");
  ASSERT_NE(outcomeColumn, std::string::npos);
  EXPECT_EQ(lines[1].find("upgraded"), outcomeColumn) << table;
  EXPECT_EQ(lines[2].find("interrupted"), outcomeColumn) << table;
  EXPECT_NE(lines[1].find("KD6415 306100.pkg"), std::string::npos) << "the file by its name";
  EXPECT_EQ(lines[1].find("/srv/firmware"), std::string::npos);
  EXPECT_NE(lines[1].find("50.1s"), std::string::npos) << "how long it took";
  EXPECT_NE(lines[1].find("306044"), std::string::npos);
  EXPECT_NE(lines[1].find("306100"), std::string::npos);
}

}  // namespace
}  // namespace tolvar
