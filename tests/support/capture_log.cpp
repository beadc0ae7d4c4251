/*
 * Turns each log event into owned strings in a sink registered for the life of a CaptureLog, and
 * hands tests copies of what has arrived so far. Logging threads and the reading test share the
 * sink's list under its mutex.
 */
#include "support/capture_log.hpp"

#include <variant>

namespace tarvex::testing {

class CaptureLog::Sink final : public log::Sink {
public:
    void write(log::Event const& event) override
    {
        CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
        for (auto const& field : event.fields) {
            std::string text = std::visit(
                [](auto const& value) -> std::string {
                    using V = std::decay_t<decltype(value)>;
                    // Bool needs its own branch: std::to_string(true) would give "1", not "true".
                    if constexpr (std::is_same_v<V, std::string>)
                        return value;
                    else if constexpr (std::is_same_v<V, log::Formatted>)
                        return value.text;
                    else if constexpr (std::is_same_v<V, bool>)
                        return value ? "true" : "false";
                    else
                        return std::to_string(value);
                },
                field.value);
            // emplace keeps the first value when an event repeats a field name.
            captured.fields.emplace(std::string(field.name), std::move(text));
        }
        // Locked only once the text is built, so concurrent writers wait just for the append.
        std::lock_guard lock(mutex);
        events.push_back(std::move(captured));
    }

    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
};

CaptureLog::CaptureLog() : sink_(std::make_shared<Sink>())
{
    log::install(*log::Filter::parse("trace"), {});
    log::add_sink(sink_);
}

CaptureLog::~CaptureLog() { log::remove_sink(sink_.get()); }

std::vector<CapturedEvent> CaptureLog::events() const
{
    // The returned copy is made before the lock is released.
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
}

std::vector<CapturedEvent> CaptureLog::with_target(std::string const& target) const
{
    // Filters the snapshot from events(), which takes the non-recursive mutex itself; holding it
    // here would deadlock.
    std::vector<CapturedEvent> matching;
    for (auto& event : events())
        if (event.target == target)
            matching.push_back(event);
    return matching;
}

} // namespace tarvex::testing
