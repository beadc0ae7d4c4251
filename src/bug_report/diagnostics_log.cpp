#include "bug_report/diagnostics_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "bug_report/redaction.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "platform/paths.hpp"

namespace tarvex::bug_report {

namespace fs = std::filesystem;

std::optional<fs::path> diagnostics_log_dir()
{
    if (char const* value = std::getenv("TARVEX_DIAGNOSTIC_LOG_DIR")) {
        std::string_view text(value);
        if (is_valid_utf8(text) && !trim_unicode_whitespace(text).empty())
            return fs::path(text);
    }
    if (auto state = platform::state_home())
        return *state / "Tarvex" / "logs";
    return std::nullopt;
}

std::optional<fs::path> diagnostics_log_file_path()
{
    auto directory = diagnostics_log_dir();
    if (!directory)
        return std::nullopt;
    return *directory / std::string(diagnostics_file_name);
}

void rotate_diagnostics_log_file(fs::path const& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error || size < diagnostics_rotate_bytes)
        return;
    auto rotated = path.parent_path() / std::string(diagnostics_rotated_name);
    fs::remove(rotated, error);
    fs::rename(path, rotated, error);
}

std::string diagnostics_timestamp_now() { return rfc3339_utc_now(UtcDesignator::ZeroOffset); }

nlohmann::json serialize_diagnostics_event(DiagnosticsEvent const& event)
{
    return nlohmann::json{
        {"timestamp", event.timestamp}, {"schema_version", event.schema_version},
        {"service", event.service},     {"event_id", event.event_id},
        {"level", event.level},         {"target", event.target},
        {"message", event.message},     {"fields", event.fields},
    };
}

CollectedFields collect_event_fields(log::Event const& event)
{
    CollectedFields collected{{}, nlohmann::json::object()};
    auto append = [&](std::string_view piece) {
        if (!collected.line.empty())
            collected.line += ' ';
        collected.line += piece;
    };
    // The event's own message is a formatted value: it shows as "message=<text>".
    {
        auto value = redact_field_text("message", event.message);
        append("message=" + value);
        collected.fields["message"] = std::move(value);
    }
    for (auto const& field : event.fields) {
        std::string name(field.name);
        std::visit(
            [&](auto const& value) {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    auto redacted = redact_field_text(name, value);
                    append(name == "message" ? redacted : name + "=" + redacted);
                    collected.fields[name] = std::move(redacted);
                } else if constexpr (std::is_same_v<V, log::Formatted>) {
                    auto redacted = redact_field_text(name, value.text);
                    append(name + "=" + redacted);
                    collected.fields[name] = std::move(redacted);
                } else {
                    collected.fields[name] = redact_field_value(name, nlohmann::json(value));
                }
            },
            field.value);
    }
    return collected;
}

DiagnosticsEvent make_diagnostics_event(log::Event const& event)
{
    auto collected = collect_event_fields(event);
    return DiagnosticsEvent{
        .timestamp = diagnostics_timestamp_now(),
        .schema_version = std::string(diagnostics_schema),
        .service = "desktop",
        .event_id = new_uuid_v4(),
        .level = std::string(log::level_name(event.level)),
        .target = std::string(event.target),
        .message = redact_text(trim_unicode_whitespace(collected.line)),
        .fields = std::move(collected.fields),
    };
}

namespace {

int open_for_append(fs::path const& path)
{
    // Log lines carry enough of the user's activity to be private.
    auto fd = open_private_file(path, O_WRONLY | O_APPEND);
    return fd ? *fd : -1;
}

} // namespace

std::shared_ptr<DiagnosticsLogWriter> open_diagnostics_log()
{
    auto writer = std::shared_ptr<DiagnosticsLogWriter>(new DiagnosticsLogWriter());
    auto directory = diagnostics_log_dir();
    if (!directory)
        return writer;
    (void)ensure_private_directory(*directory); // a failure shows as a log that cannot open
    writer->path_ = *directory / std::string(diagnostics_file_name);
    rotate_diagnostics_log_file(*writer->path_);
    make_file_private(*directory / std::string(diagnostics_rotated_name)); // an older generation
    writer->fd_ = open_for_append(*writer->path_);
    return writer;
}

void DiagnosticsLogWriter::rotate_open_locked()
{
    if (fd_ < 0)
        return;
    struct stat info{};
    if (::fstat(fd_, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) < diagnostics_rotate_bytes)
        return;
    ::close(fd_);
    fd_ = -1;
    rotate_diagnostics_log_file(*path_);
    // A failed reopen leaves the log closed for the rest of the process.
    fd_ = open_for_append(*path_);
}

void DiagnosticsLogWriter::write(log::Event const& event)
{
    std::lock_guard lock(mutex_);
    if (path_)
        rotate_open_locked();
    if (fd_ < 0)
        return;
    auto line = serialize_diagnostics_event(make_diagnostics_event(event))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    // One write call per line, straight to the system; a failure loses the line.
    [[maybe_unused]] auto written = ::write(fd_, line.data(), line.size());
}

} // namespace tarvex::bug_report
