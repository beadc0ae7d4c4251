#pragma once
// Server-Sent Events: the event-stream format read to the WHATWG rules, fed piece by piece as
// a body arrives. Lines end with CRLF, LF or a lone CR (also when the CR and the LF arrive in
// different pieces); a blank line dispatches the event; lines starting with ":" are comments.

#include <chrono>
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

class SseParser {
public:
    // Appends the events that this piece completes.
    void feed(std::string_view piece, std::vector<SseEvent>& out);
    // The end of the stream: an unfinished last line counts as a line and an event that lacks
    // its blank line is still dispatched (servers that close right after their last "data:"
    // line would otherwise lose it).
    void finish(std::vector<SseEvent>& out);

    [[nodiscard]] std::string const& last_event_id() const { return last_event_id_; }
    // The server's "retry" advice, when it sent one.
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry() const { return retry_; }

private:
    void line(std::string_view text, std::vector<SseEvent>& out);
    void dispatch(std::vector<SseEvent>& out);

    std::string partial_;
    bool after_cr_ = false;   // the last piece ended with CR: a leading LF belongs to it
    bool started_ = false;    // a leading byte-order mark is dropped once
    std::string data_;
    std::optional<std::string> type_;
    bool has_data_ = false;
    std::string last_event_id_;
    std::optional<std::chrono::milliseconds> retry_;
};

} // namespace tarvex::http
