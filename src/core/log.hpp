#pragma once
// Structured events: a level, a target (module path such as "tarvex::config"), a message and
// named fields. Sinks (console, diagnostics log, bug reporter) receive every event that the
// process-wide filter lets through, synchronously on the logging thread.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

[[nodiscard]] std::string_view level_name(Level level); // "TRACE" ... "ERROR"

// A value that reaches sinks only as text to be formatted (an error, a float, a debug form).
struct Formatted {
    std::string text;
};

using FieldValue = std::variant<std::int64_t, std::uint64_t, bool, std::string, Formatted>;

struct Field {
    std::string_view name;
    FieldValue value;

    Field(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
    Field(std::string_view field_name, char const* text) : name(field_name), value(std::string(text)) {}
    Field(std::string_view field_name, std::string text) : name(field_name), value(std::move(text)) {}
    Field(std::string_view field_name, bool flag) : name(field_name), value(flag) {}
    Field(std::string_view field_name, Formatted formatted) : name(field_name), value(std::move(formatted)) {}
    template <std::signed_integral T>
    Field(std::string_view field_name, T number) : name(field_name), value(static_cast<std::int64_t>(number))
    {
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view field_name, T number) : name(field_name), value(static_cast<std::uint64_t>(number))
    {
    }
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<Field const> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Event const& event) = 0;
};

// Directives "level" or "target=level", comma separated; a target covers itself and its
// "::" children, and the longest matching target wins.
class Filter {
public:
    // The default: INFO and above everywhere.
    Filter();
    // None when any directive does not parse.
    [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
    // The filter of the environment variable TARVEX_LOG, else the default.
    [[nodiscard]] static Filter from_environment();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target; // empty: every target
        std::optional<Level> level; // none: off
    };
    std::vector<Directive> directives_;
};

inline constexpr std::string_view filter_variable = "TARVEX_LOG";

// Installs the process-wide filter and sinks, replacing any earlier ones.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Adds a sink to the installed ones (tests capture events this way).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(Sink const* sink);

[[nodiscard]] bool enabled(Level level, std::string_view target);
// Hands the event to every sink; a sink that throws is counted and skipped, never rethrown.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// How many sink writes threw since the process started.
[[nodiscard]] std::uint64_t failed_sink_write_count();

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    emit(Level::Error, target, message, fields);
}

// Human-readable lines on standard output, coloured unless NO_COLOR is set to a non-empty value.
[[nodiscard]] std::shared_ptr<Sink> make_console_sink();

} // namespace tarvex::log
