#pragma once
// Server-Sent Events: the event-stream format read to the WHATWG rules, fed piece by piece as
// a body arrives. Lines end with CRLF, LF or a lone CR (also when the CR and the LF arrive in
// different pieces); a blank line dispatches the event; lines starting with ":" are comments.
//
// (1) The strict mode refuses what the standard mode forgives: a line without ":", a field
//     other than data, event, id and retry, a second event, id or retry line in one event,
//     text that is not UTF-8 and a retry that is not a decimal number. At the end of the body
//     an event that lacks its blank line is dropped.
// (2) The bounds refuse a line or an event's joined data over their size in either mode, so a
//     peer that never ends a line or an event cannot make the reader hold unbounded memory.
// Once refused, the parser takes nothing more.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::http {

struct SseEvent {
    std::string type = "message"; // the "event" field, or "message"
    std::string data;             // "data" lines joined by LF, without the last LF
    std::string id;               // the last event id in force when it was dispatched

    friend bool operator==(SseEvent const&, SseEvent const&) = default;
};

enum class SseMode : std::uint8_t { Standard, Strict };

struct SseOptions {
    SseMode mode = SseMode::Standard; // (1)
    // (2) Zero means no bound. A line counts without its field name, so a data line whose
    // value is exactly the data bound still passes.
    std::size_t max_line_bytes = 0;
    std::size_t max_data_bytes = 0;
};

// Why the parser refused the stream.
struct SseFailure {
    enum class Kind : std::uint8_t { Malformed, LineTooLong, DataTooLarge } kind = Kind::Malformed;
    std::string text;
    std::size_t bytes = 0; // the size found over the bound, for the two bounds
};

// Takes each event as the parser completes it. The event is the parser's own, reused for the
// next one: a sink that keeps something moves or copies it out.
class SseSink {
public:
    virtual void event(SseEvent& event) = 0;

protected:
    ~SseSink() = default;
};

class SseParser {
public:
    explicit SseParser(SseOptions options = {}) : options_(options) {}

    // Appends the events that this piece completes.
    void feed(std::string_view piece, std::vector<SseEvent>& out);
    // The end of the stream: an unfinished last line counts as a line and an event that lacks
    // its blank line is still dispatched (servers that close right after their last "data:"
    // line would otherwise lose it).
    void finish(std::vector<SseEvent>& out);
    // The same, handing each event to the sink: a reader of many small events builds none.
    void feed(std::string_view piece, SseSink& sink);
    void finish(SseSink& sink);

    [[nodiscard]] std::string const& last_event_id() const { return last_event_id_; }
    // The server's "retry" advice, when it sent one.
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry() const { return retry_; }
    [[nodiscard]] std::optional<SseFailure> const& failure() const { return failure_; }

private:
    void line(std::string_view text, SseSink& sink);
    void dispatch(SseSink& sink);
    void refuse(SseFailure::Kind kind, std::string text, std::size_t bytes = 0);
    [[nodiscard]] bool strict() const { return options_.mode == SseMode::Strict; }

    SseOptions options_;
    std::optional<SseFailure> failure_;
    bool seen_event_ = false; // (1) within the event being collected
    bool seen_id_ = false;
    bool seen_retry_ = false;

    std::string partial_;
    bool after_cr_ = false;   // the last piece ended with CR: a leading LF belongs to it
    bool started_ = false;    // a leading byte-order mark is dropped once
    // The event being collected: its data lines each end with LF until it is dispatched, and
    // its strings keep their room from one event to the next.
    SseEvent event_;
    bool has_type_ = false;
    bool has_data_ = false;
    std::string last_event_id_;
    std::optional<std::chrono::milliseconds> retry_;
};

} // namespace tarvex::http
