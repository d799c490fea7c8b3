#pragma once
// A run's events as JSON lines: found, identified, not_identified,
// file_checked, job_started, phase, progress (at most four a second, and
// always the first and the last of a block), block_finished, log (the log
// pane's exact text), outcome.
#include <optional>

#include "cli/json_lines.h"
#include "job/run_events.h"

namespace tolvar {

// Builds the objects on the emitting thread and hands them to `out`.
RunEvents::Reader JsonRunReader(JsonLines& out);

// The object of one event, without "event" and "time"; the event's name
// goes to `name`.
Json EventJson(const RunEvent& event, std::string& name);

// The event a JSON line of a run stands for (what another process's run
// reported); nothing for a line that is none (start, result, a broken one).
std::optional<RunEvent> EventFromJson(const Json& line);

}  // namespace tolvar
