#pragma once
// The diagnostics log: every structured event that passes the level filter becomes one redacted
// JSON line ("tarvex.diagnostics.v1") in tarvex-diagnostics.log, rotated at 5 MiB into a single
// older generation. The writer never reports a failure: lost lines are silent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"

namespace tarvex::bug_report {

inline constexpr std::uintmax_t diagnostics_rotate_bytes = 5 * 1024 * 1024;
inline constexpr std::string_view diagnostics_file_name = "tarvex-diagnostics.log";
inline constexpr std::string_view diagnostics_rotated_name = "tarvex-diagnostics.1.log";
inline constexpr std::string_view diagnostics_schema = "tarvex.diagnostics.v1";

// The record of one log line.
struct DiagnosticsEvent {
    std::string timestamp;
    std::string schema_version;
    std::string service;
    std::string event_id;
    std::string level;
    std::string target;
    std::string message;
    nlohmann::json fields;
};

// TARVEX_DIAGNOSTIC_LOG_DIR when it holds a non-blank valid UTF-8 value (used untrimmed), else
// "Tarvex/logs" under the XDG state directory; none when neither helps. Creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> diagnostics_log_dir();
[[nodiscard]] std::optional<std::filesystem::path> diagnostics_log_file_path();
// Rotates the file at the path when it has reached 5 MiB; every failure is ignored.
void rotate_diagnostics_log_file(std::filesystem::path const& path);

// RFC 3339 in UTC with "+00:00" and a 0/3/6/9-digit fraction, the fewest that lose nothing.
[[nodiscard]] std::string diagnostics_timestamp_now();
[[nodiscard]] nlohmann::json serialize_diagnostics_event(DiagnosticsEvent const& event);
// An event's fields as both log layers collect them: the message line (the event's message as
// "message=<text>", then each text field as "name=value", a text field named "message" bare) and
// the map of fields, every value redacted by its name.
struct CollectedFields {
    std::string line;
    nlohmann::json fields;
};
[[nodiscard]] CollectedFields collect_event_fields(log::Event const& event);
// Builds the record of one logging event (message collection and field redaction included).
[[nodiscard]] DiagnosticsEvent make_diagnostics_event(log::Event const& event);

// The writer, installed as a sink of the logging pipeline.
class DiagnosticsLogWriter final : public log::Sink {
public:
    [[nodiscard]] std::optional<std::filesystem::path> const& path() const { return path_; }
    void write(log::Event const& event) override;

private:
    friend std::shared_ptr<DiagnosticsLogWriter> open_diagnostics_log();
    void reopen_locked();
    void rotate_open_locked();

    std::optional<std::filesystem::path> path_;
    std::mutex mutex_;
    int fd_ = -1; // guarded by mutex_
};

// Opens the log at start: creates the directory, rotates, opens for appending. Never fails.
[[nodiscard]] std::shared_ptr<DiagnosticsLogWriter> open_diagnostics_log();

} // namespace tarvex::bug_report
