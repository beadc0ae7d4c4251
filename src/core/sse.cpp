#include "core/sse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tarvex::http {

namespace {

// A plain scan: find_first_of tests every byte against the set through a call.
std::size_t line_end(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || text[i] == '\r')
            return i;
    return std::string_view::npos;
}

} // namespace

void SseParser::feed(std::string_view piece, std::vector<SseEvent>& out)
{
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

void SseParser::finish(std::vector<SseEvent>& out)
{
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

void SseParser::line(std::string_view text, std::vector<SseEvent>& out)
{
    if (text.empty()) {
        dispatch(out);
        return;
    }
    if (text.front() == ':')
        return; // a comment
    auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }
    if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
        has_data_ = true;
    } else if (field == "event") {
        type_ = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            last_event_id_ = std::string(value);
    } else if (field == "retry") {
        bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t millis = 0;
        if (digits && std::from_chars(value.data(), value.data() + value.size(), millis).ec == std::errc())
            retry_ = std::chrono::milliseconds(millis);
    }
    // Any other field is ignored.
}

void SseParser::dispatch(std::vector<SseEvent>& out)
{
    if (!has_data_) {
        type_.reset();
        return;
    }
    SseEvent event;
    data_.pop_back(); // the LF after the last data line
    event.data = std::move(data_);
    if (type_ && !type_->empty())
        event.type = std::move(*type_);
    event.id = last_event_id_;
    out.push_back(std::move(event));
    data_.clear();
    type_.reset();
    has_data_ = false;
}

} // namespace tarvex::http
