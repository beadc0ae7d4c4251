#include "core/sse.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace tarvex::http {

namespace {

// Sixteen or eight bytes at a time while none of them can end a line, then byte by byte:
// find_first_of tests every byte against the set through a call.
std::size_t line_end(std::string_view text)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    auto const lf = _mm_set1_epi8('\n');
    auto const cr = _mm_set1_epi8('\r');
    for (; i + 16 <= text.size(); i += 16) {
        auto const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i));
        auto const ends = _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr));
        if (auto const marks = static_cast<unsigned>(_mm_movemask_epi8(ends)); marks != 0)
            return i + static_cast<std::size_t>(std::countr_zero(marks));
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if ((bytes_equal_to(word, '\n') | bytes_equal_to(word, '\r')) != 0)
            break;
    }
    for (; i < text.size(); ++i)
        if (text[i] == '\n' || text[i] == '\r')
            return i;
    return std::string_view::npos;
}

constexpr std::string_view message_type = "message";

// The compare of a string with a constant, written out: the library's is a call for every event.
bool is_message_type(std::string_view type)
{
    return type.size() == message_type.size() && std::memcmp(type.data(), message_type.data(), message_type.size()) == 0;
}

// Room for a field name and its colon on top of the line bound, which counts values (2).
constexpr std::size_t field_name_allowance = 64;

bool decimal(std::string_view value)
{
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The vector forms: each event is moved out, as the parser clears it after the sink anyway.
class Collector final : public SseSink {
public:
    explicit Collector(std::vector<SseEvent>& out) : out_(out) {}
    void event(SseEvent& event) override { out_.push_back(std::move(event)); }

private:
    std::vector<SseEvent>& out_;
};

} // namespace

void SseParser::refuse(SseFailure::Kind kind, std::string text, std::size_t bytes)
{
    if (!failure_)
        failure_ = SseFailure{kind, std::move(text), bytes};
}

void SseParser::feed(std::string_view piece, std::vector<SseEvent>& out)
{
    Collector collector(out);
    feed(piece, collector);
}

void SseParser::finish(std::vector<SseEvent>& out)
{
    Collector collector(out);
    finish(collector);
}

void SseParser::feed(std::string_view piece, SseSink& out)
{
    if (failure_)
        return;
    if (!started_) {
        partial_.append(piece);
        if (partial_.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(partial_))
            return; // the mark may still be arriving
        started_ = true;
        if (partial_.starts_with("\xEF\xBB\xBF"))
            partial_.erase(0, 3);
        std::string first;
        first.swap(partial_);
        feed(first, out);
        return;
    }
    if (after_cr_ && !piece.empty()) {
        if (piece.front() == '\n')
            piece.remove_prefix(1);
        after_cr_ = false;
    }
    while (!piece.empty()) {
        auto end = line_end(piece);
        if (end == std::string_view::npos) {
            partial_.append(piece);
            if (options_.max_line_bytes > 0 && partial_.size() > options_.max_line_bytes + field_name_allowance)
                refuse(SseFailure::Kind::LineTooLong, "event-stream line too long", partial_.size());
            return;
        }
        if (partial_.empty()) {
            line(piece.substr(0, end), out);
        } else {
            partial_.append(piece.substr(0, end));
            std::string whole;
            whole.swap(partial_);
            line(whole, out);
        }
        if (failure_)
            return;
        bool cr = piece[end] == '\r';
        piece.remove_prefix(end + 1);
        if (cr) {
            if (piece.empty())
                after_cr_ = true;
            else if (piece.front() == '\n')
                piece.remove_prefix(1);
        }
    }
}

void SseParser::finish(SseSink& out)
{
    if (failure_)
        return;
    if (strict()) {
        // (1) Only a blank line completes an event.
        partial_.clear();
        event_.data.clear();
        has_type_ = false;
        has_data_ = false;
        return;
    }
    if (!started_) {
        started_ = true;
        if (std::string_view("\xEF\xBB\xBF").starts_with(partial_))
            partial_.clear();
    }
    if (!partial_.empty()) {
        std::string whole;
        whole.swap(partial_);
        line(whole, out);
    }
    after_cr_ = false;
    dispatch(out);
}

void SseParser::line(std::string_view text, SseSink& out)
{
    if (text.empty()) {
        dispatch(out);
        return;
    }
    // Nearly every line of a stream is data, whose colon is known; other field names are short, and
    // a plain look from the start finds their colon sooner than a call. The line's parts are taken
    // by their places: each compare or substr here is otherwise a call for every line.
    auto colon = std::string_view::npos;
    bool const data_line = text.starts_with("data:");
    if (data_line) {
        colon = 4;
    } else if (auto const found = std::find(text.begin(), text.end(), ':'); found != text.end()) {
        colon = static_cast<std::size_t>(found - text.begin());
    }
    std::size_t measured = text.size();
    std::size_t value_at = text.size(); // where the value starts, after the colon and one space
    if (colon != std::string_view::npos) {
        value_at = colon + 1 + (colon + 1 < text.size() && text[colon + 1] == ' ' ? 1 : 0);
        measured = text.size() - value_at;
    }
    if (options_.max_line_bytes > 0 && measured > options_.max_line_bytes) {
        refuse(SseFailure::Kind::LineTooLong, "event-stream line too long", measured);
        return;
    }
    if (strict() && !is_valid_utf8(text)) {
        refuse(SseFailure::Kind::Malformed, "event stream is not UTF-8");
        return;
    }
    if (text.front() == ':')
        return; // a comment
    if (colon == std::string_view::npos && strict()) {
        refuse(SseFailure::Kind::Malformed, "event-stream line without a colon");
        return;
    }
    std::string_view const field(text.data(), std::min(colon, text.size()));
    std::string_view const value(text.data() + value_at, text.size() - value_at);
    auto once = [this, field](bool& seen) {
        if (strict() && seen) {
            refuse(SseFailure::Kind::Malformed, "repeated event-stream field: " + std::string(field));
            return false;
        }
        seen = true;
        return true;
    };
    if (data_line || field == "data") {
        auto& data = event_.data;
        std::size_t joined = data.size() + value.size(); // data ends with the LF that joins
        if (options_.max_data_bytes > 0 && joined > options_.max_data_bytes) {
            refuse(SseFailure::Kind::DataTooLarge, "event-stream event too large", joined);
            return;
        }
        data.append(value);
        data.push_back('\n');
        has_data_ = true;
    } else if (field == "event") {
        if (once(seen_event_)) {
            event_.type.assign(value);
            has_type_ = true;
        }
    } else if (field == "id") {
        if (once(seen_id_) && value.find('\0') == std::string_view::npos)
            last_event_id_ = std::string(value);
    } else if (field == "retry") {
        if (!once(seen_retry_))
            return;
        std::uint64_t millis = 0;
        if (decimal(value) && std::from_chars(value.data(), value.data() + value.size(), millis).ec == std::errc())
            retry_ = std::chrono::milliseconds(millis);
        else if (strict())
            refuse(SseFailure::Kind::Malformed, "event-stream retry is not a decimal number");
    } else if (strict()) {
        refuse(SseFailure::Kind::Malformed, "unknown event-stream field: " + std::string(field));
    }
    // The standard mode ignores any other field.
}

void SseParser::dispatch(SseSink& out)
{
    seen_event_ = seen_id_ = seen_retry_ = false;
    bool const typed = has_type_ && !event_.type.empty();
    has_type_ = false;
    if (!has_data_)
        return;
    has_data_ = false;
    event_.data.pop_back(); // the LF after the last data line
    // Most events repeat the last one's type and id: those are kept rather than written again.
    if (!typed && !is_message_type(event_.type))
        event_.type.assign(message_type);
    if (event_.id != last_event_id_)
        event_.id.assign(last_event_id_);
    out.event(event_);
    event_.data.clear();
}

} // namespace tarvex::http
