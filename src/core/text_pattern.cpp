#include "core/text_pattern.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "core/text.hpp"

namespace tarvex {

TextPattern::TextPattern(std::string_view pattern)
    : engine_(std::make_unique<re2::RE2 const>(re2::StringPiece(pattern.data(), pattern.size())))
{
    if (!engine_->ok()) {
        std::fprintf(stderr, "pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                     engine_->error().c_str());
        std::abort();
    }
    groups_ = engine_->NumberOfCapturingGroups();
    auto const& named = engine_->NamedCapturingGroups();
    for (auto const* name : {"m", "m2", "m3"})
        if (auto found = named.find(name); found != named.end())
            replaced_groups_.push_back(found->second);
}

TextPattern::~TextPattern() = default;
TextPattern::TextPattern(TextPattern&&) noexcept = default;
TextPattern& TextPattern::operator=(TextPattern&&) noexcept = default;

bool TextPattern::found_in(std::string_view text) const
{
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *engine_);
}

TextPattern::Replaced TextPattern::replace_all(std::string_view text, Replacer const& replace) const
{
    Replaced out;
    re2::StringPiece const whole(text.data(), text.size());
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups_) + 1);
    std::vector<std::string_view> groups(pieces.size());
    auto offset = [&](re2::StringPiece piece) { return static_cast<std::size_t>(piece.data() - text.data()); };
    std::size_t copied = 0; // text before this is in out.text
    std::size_t from = 0;   // where the next search starts
    while (from <= text.size() &&
           engine_->Match(whole, from, text.size(), re2::RE2::UNANCHORED, pieces.data(), static_cast<int>(pieces.size()))) {
        auto replaced = pieces[0];
        for (int group : replaced_groups_) {
            if (pieces[static_cast<std::size_t>(group)].data() != nullptr) {
                replaced = pieces[static_cast<std::size_t>(group)];
                break;
            }
        }
        auto const start = offset(replaced);
        auto const end = start + replaced.size();
        if (start < copied) {
            // Only context may be read again: a match from `copied` on starts at `copied` at the
            // earliest, so this does not repeat.
            from = copied;
            continue;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i)
            groups[i] = pieces[i].data() == nullptr ? std::string_view() : std::string_view(pieces[i].data(), pieces[i].size());
        out.text.append(text, copied, start - copied);
        replace(out.text, groups);
        ++out.count;
        copied = end;
        if (end == start) {
            // An empty match: the character after it is kept, and the search goes on behind it.
            if (end == text.size())
                break;
            auto const length = utf8_sequence_length(text, end);
            out.text.append(text, end, length);
            copied = end + length;
            from = copied;
            continue;
        }
        // The last character replaced may be the context before the next match.
        from = replaced_groups_.empty() ? end : utf8_char_start_before(text, end);
    }
    out.text.append(text, copied, std::string_view::npos);
    return out;
}

TextPattern::Replaced TextPattern::replace_all(std::string_view text, std::string_view literal) const
{
    return replace_all(text, [literal](std::string& out, Groups) { out += literal; });
}

} // namespace tarvex
