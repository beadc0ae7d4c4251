/*
 * Routes events from any thread to the installed sinks through one process-wide snapshot of filter
 * and sink list. A change builds a new snapshot and swaps the pointer under a mutex; an emitting
 * thread copies the pointer under that mutex, then filters and writes without holding it. Until a
 * sink is installed or added, events are dropped. The console sink at the end turns an event into
 * one line of text for spdlog.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"

namespace tarvex::log {

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

namespace {

std::string_view trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    // Cannot be npos: the search above already found a character to keep.
    auto const last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// nullopt: not a level word; optional(nullopt): "off".
std::optional<std::optional<Level>> parse_level(std::string_view word)
{
    constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error},
    };
    for (auto const& [name, level] : names)
        if (equals_ignoring_ascii_case(word, name))
            return std::optional<Level>(level);
    if (equals_ignoring_ascii_case(word, "off"))
        return std::optional<Level>();
    return std::nullopt;
}

// The "::" check keeps matches to whole path segments: "tarvex::http" covers
// "tarvex::http::client" but not "tarvex::httpx".
bool target_covers(std::string_view directive, std::string_view target)
{
    if (directive.empty())
        return true;
    if (!target.starts_with(directive))
        return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Not changed once published: readers use it without a lock, so a change must go into a copy.
struct State {
    Filter filter;
    std::vector<std::shared_ptr<Sink>> sinks;
};

std::mutex state_mutex;
std::atomic<std::uint64_t> failed_sink_writes{0};
std::shared_ptr<State const> state = std::make_shared<State const>();

// The returned pointer keeps the filter and sinks alive for its caller even if another thread
// swaps the state right after.
std::shared_ptr<State const> current_state()
{
    std::lock_guard lock(state_mutex);
    return state;
}

} // namespace

Filter::Filter() { directives_.push_back({"", Level::Info}); }

// "warn, tarvex::http=debug" becomes {"", Warn} and {"tarvex::http", Debug}. Empty pieces between
// commas are skipped, but a text with nothing else gives none. A misspelt bare level such as
// "inof" is no error: it is taken as a target.
std::optional<Filter> Filter::parse(std::string_view text)
{
    Filter filter;
    // Drops the constructor's INFO directive, so a text that names only targets has no general
    // level.
    filter.directives_.clear();
    while (!text.empty()) {
        auto const comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty())
            continue;
        auto const equals = piece.find('=');
        if (equals == std::string_view::npos) {
            auto level = parse_level(piece);
            if (level)
                filter.directives_.push_back({"", *level});
            else // a bare target enables everything for it
                filter.directives_.push_back({std::string(piece), Level::Trace});
            continue;
        }
        auto target = trim(piece.substr(0, equals));
        auto level = parse_level(trim(piece.substr(equals + 1)));
        if (!level || target.empty())
            return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    if (filter.directives_.empty())
        return std::nullopt;
    return filter;
}

Filter Filter::from_environment()
{
    // getenv needs a terminated string, which a string_view does not promise.
    char const* value = std::getenv(std::string(filter_variable).c_str());
    if (value == nullptr)
        return Filter{};
    return parse(value).value_or(Filter{});
}

bool Filter::enabled(Level level, std::string_view target) const
{
    Directive const* best = nullptr;
    bool any_general = false;
    for (auto const& directive : directives_) {
        if (directive.target.empty())
            any_general = true;
        // Covering directives of equal length name the same target, so >= lets the later one win:
        // "info,debug" acts as debug.
        if (target_covers(directive.target, target) && (best == nullptr || directive.target.size() >= best->target.size()))
            best = &directive;
    }
    if (best == nullptr) // only targeted directives, none matching: errors still show
        return !any_general && level >= Level::Error;
    // An "off" directive has no level, so it silences errors too.
    return best->level && level >= *best->level;
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks)
{
    auto next = std::make_shared<State const>(State{std::move(filter), std::move(sinks)});
    std::lock_guard lock(state_mutex);
    state = std::move(next);
}

void add_sink(std::shared_ptr<Sink> sink)
{
    std::lock_guard lock(state_mutex);
    // Copied under the lock: two changes at once would otherwise start from the same state and one
    // would be lost.
    auto next = std::make_shared<State>(*state);
    next->sinks.push_back(std::move(sink));
    state = std::move(next);
}

void remove_sink(Sink const* sink)
{
    std::lock_guard lock(state_mutex);
    auto next = std::make_shared<State>(*state);
    // Removes every entry holding this sink; an unknown pointer changes nothing. An emit already
    // under way may still write to the sink from its own snapshot.
    std::erase_if(next->sinks, [&](auto const& held) { return held.get() == sink; });
    state = std::move(next);
}

bool enabled(Level level, std::string_view target) { return current_state()->filter.enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    // No lock is held while sinks run, so a sink may itself log or change the sink list without
    // deadlock.
    auto snapshot = current_state();
    if (snapshot->sinks.empty() || !snapshot->filter.enabled(level, target))
        return;
    // Only views of the caller's data: a sink that keeps an event past write() must copy it.
    Event event{level, target, message, std::span<Field const>(fields.begin(), fields.size())};
    for (auto const& sink : snapshot->sinks) {
        // Logging never fails its caller: a sink that throws loses this event, and the others
        // still get it.
        try {
            sink->write(event);
        } catch (...) {
            // Relaxed is enough: the count orders no other data.
            failed_sink_writes.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

std::uint64_t failed_sink_write_count() { return failed_sink_writes.load(std::memory_order_relaxed); }

namespace {

class ConsoleSink final : public Sink {
public:
    ConsoleSink()
    {
        char const* no_color = std::getenv("NO_COLOR");
        auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never : spdlog::color_mode::automatic;
        // Several threads may write at once, as emit holds no lock; the _mt sink does its own
        // locking.
        sink_ = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
        sink_->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v");
    }

    void write(Event const& event) override
    {
        std::string line = fmt::format("{}: {}", event.target, event.message);
        for (auto const& field : event.fields) {
            line += fmt::format(" {}=", field.name);
            std::visit(
                [&](auto const& value) {
                    using V = std::decay_t<decltype(value)>;
                    // Formatted is already text and is appended as it stands; other values go
                    // through fmt, giving for example "tarvex::config: loaded count=3 ok=true".
                    if constexpr (std::is_same_v<V, Formatted>)
                        line += value.text;
                    else
                        line += fmt::format("{}", value);
                },
                field.value);
        }
        // The message only refers to `line`, which must outlive the log call below.
        spdlog::details::log_msg message("", to_spdlog(event.level), line);
        sink_->log(message);
    }

private:
    static spdlog::level::level_enum to_spdlog(Level level)
    {
        switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        }
        return spdlog::level::info;
    }

    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink_;
};

} // namespace

std::shared_ptr<Sink> make_console_sink() { return std::make_shared<ConsoleSink>(); }

} // namespace tarvex::log
