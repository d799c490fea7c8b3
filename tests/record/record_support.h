#pragma once
// Shared by the upgrade record's tests: the database as an outsider reads it
// (the sqlite3 command-line tool), and children that write it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvar::test {

// What `sqlite3 -json <db> <sql>` prints, parsed: an array of objects (empty
// when no row came back); a discarded value when the tool failed.
inline nlohmann::json SqliteJson(const std::string& db, const std::string& sql) {
  const std::string command = "sqlite3 -json '" + db + "' \"" + sql + "\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nlohmann::json::value_t::discarded;
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (pclose(pipe) != 0) return nlohmann::json::value_t::discarded;
  if (out.find_first_not_of(" \r\n") == std::string::npos) return nlohmann::json::array();
  return nlohmann::json::parse(out, nullptr, false);
}

// The one row of `db`'s table as sqlite3 shows it; null when not exactly one.
inline nlohmann::json OnlyRow(const std::string& db) {
  nlohmann::json rows = SqliteJson(db, "SELECT * FROM upgrades");
  return rows.is_array() && rows.size() == 1 ? rows[0] : nlohmann::json();
}

// Runs `body` in a child process; its return value is the child's exit code.
// The child's id, or -1.
template <typename Body>
pid_t Spawn(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit code; -1 when it did not exit by itself.
inline int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tolvar::test
