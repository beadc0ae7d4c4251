#include "chat/content_blocks.hpp"

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::chat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view fence = "```";

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

// Removes leading white space only.
std::string_view trim_start(std::string_view text)
{
    auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty())
        return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool starts_with_whitespace(std::string_view text) { return !text.empty() && trim_start(text).size() != text.size(); }

struct Item {
    bool ordered = false;
    std::string_view text;
};

std::optional<std::pair<std::uint8_t, std::string_view>> parse_heading_line(std::string_view line)
{
    std::size_t marks = 0;
    while (marks < line.size() && line[marks] == '#')
        ++marks;
    if (marks == 0 || marks > 6)
        return std::nullopt;
    auto rest = trim_start(line.substr(marks));
    if (rest.empty())
        return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(marks), rest};
}

std::optional<std::string_view> parse_ordered_item(std::string_view line)
{
    auto marker = line.find_first_of(".)");
    if (marker == std::string_view::npos || marker == 0 || marker + 1 >= line.size())
        return std::nullopt;
    for (std::size_t i = 0; i < marker; ++i)
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
    if (line[marker + 1] != ' ' && line[marker + 1] != '\t')
        return std::nullopt;
    auto text = trim_start(line.substr(marker + 2));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string_view> parse_unordered_item(std::string_view line)
{
    if (line.empty() || (line[0] != '*' && line[0] != '+' && line[0] != '-'))
        return std::nullopt;
    auto rest = line.substr(1);
    if (!starts_with_whitespace(rest))
        return std::nullopt;
    auto text = trim_start(rest);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<Item> parse_item(std::string_view line)
{
    if (auto text = parse_ordered_item(line))
        return Item{true, *text};
    if (auto text = parse_unordered_item(line))
        return Item{false, *text};
    return std::nullopt;
}

bool is_fence_line(std::string_view trimmed) { return trimmed.size() >= 3 && trimmed.starts_with(fence); }

bool is_pipe_line(std::string_view trimmed)
{
    return trimmed.size() >= 3 && trimmed.front() == '|' && trimmed.back() == '|';
}

bool is_separator_cell(std::string_view cell)
{
    if (cell.starts_with(':'))
        cell.remove_prefix(1);
    if (cell.ends_with(':'))
        cell.remove_suffix(1);
    return cell.size() >= 2 && cell.find_first_not_of('-') == std::string_view::npos;
}

bool table_starts(std::vector<std::string_view> const& lines, std::size_t index)
{
    if (index + 1 >= lines.size())
        return false;
    auto header = trim(lines[index]);
    auto separator = trim(lines[index + 1]);
    if (!is_pipe_line(header) || !is_pipe_line(separator))
        return false;
    for (auto const& cell : split_table_row(separator))
        if (!is_separator_cell(cell))
            return false;
    return true;
}

// A line that ends a paragraph or a list item's continuation.
bool starts_block(std::vector<std::string_view> const& lines, std::size_t index)
{
    auto trimmed = trim(lines[index]);
    return parse_heading_line(trimmed) || parse_item(trimmed) || is_fence_line(trimmed) || table_starts(lines, index);
}

std::string_view inline_kind_text(InlineText::Kind kind)
{
    switch (kind) {
    case InlineText::Kind::Text: return "text";
    case InlineText::Kind::Strong: return "strong";
    case InlineText::Kind::Code: return "code";
    }
    return "text";
}

ordered_json segments_json(Segments const& segments)
{
    auto array = ordered_json::array();
    for (auto const& segment : segments)
        array.push_back(ordered_json{{"type", inline_kind_text(segment.kind)}, {"text", segment.text}});
    return array;
}

ordered_json items_json(std::vector<Segments> const& items)
{
    auto array = ordered_json::array();
    for (auto const& item : items)
        array.push_back(segments_json(item));
    return array;
}

// ---- Strict reading of stored blocks ----

Result<json const*> field(json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(AppError::serialization("missing field `" + std::string(key) + "`"));
    return &*found;
}

template <class T>
Result<T> read_field(json const& object, std::string_view key)
{
    auto value = TRY(field(object, key));
    auto read = read_json<T>(*value);
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

Result<Segments> read_segments(json const& value)
{
    if (!value.is_array())
        return std::unexpected(AppError::serialization(invalid_type_text(value, "a sequence")));
    Segments segments;
    for (auto const& entry : value) {
        if (!entry.is_object())
            return std::unexpected(AppError::serialization(invalid_type_text(entry, "internally tagged enum InlineText")));
        auto type = TRY(read_field<std::string>(entry, "type"));
        InlineText segment;
        if (type == "text")
            segment.kind = InlineText::Kind::Text;
        else if (type == "strong")
            segment.kind = InlineText::Kind::Strong;
        else if (type == "code")
            segment.kind = InlineText::Kind::Code;
        else
            return std::unexpected(AppError::serialization("unknown variant `" + type + "`"));
        segment.text = TRY(read_field<std::string>(entry, "text"));
        segments.push_back(std::move(segment));
    }
    return segments;
}

Result<std::vector<Segments>> read_items(json const& value)
{
    if (!value.is_array())
        return std::unexpected(AppError::serialization(invalid_type_text(value, "a sequence")));
    std::vector<Segments> items;
    for (auto const& entry : value)
        items.push_back(TRY(read_segments(entry)));
    return items;
}

Result<AssistantContentBlock> read_block(json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::serialization(invalid_type_text(value, "internally tagged enum AssistantContentBlock")));
    auto type = TRY(read_field<std::string>(value, "type"));
    if (type == "heading") {
        auto level = TRY(read_field<std::uint32_t>(value, "level"));
        if (level > 255)
            return std::unexpected(AppError::serialization("invalid value for `level`"));
        return Heading{static_cast<std::uint8_t>(level), TRY(read_segments(*TRY(field(value, "segments"))))};
    }
    if (type == "paragraph")
        return Paragraph{TRY(read_segments(*TRY(field(value, "segments"))))};
    if (type == "ordered_list")
        return OrderedList{TRY(read_items(*TRY(field(value, "items"))))};
    if (type == "unordered_list")
        return UnorderedList{TRY(read_items(*TRY(field(value, "items"))))};
    if (type == "code_block") {
        CodeBlock block;
        // An absent language reads as none, like null.
        if (value.contains("language"))
            block.language = TRY(read_field<std::optional<std::string>>(value, "language"));
        block.code = TRY(read_field<std::string>(value, "code"));
        return block;
    }
    if (type == "table") {
        Table table;
        table.headers = TRY(read_field<std::vector<std::string>>(value, "headers"));
        auto rows = TRY(field(value, "rows"));
        if (!rows->is_array())
            return std::unexpected(AppError::serialization(invalid_type_text(*rows, "a sequence")));
        for (auto const& row : *rows) {
            auto cells = read_json<std::vector<std::string>>(row);
            if (!cells)
                return std::unexpected(AppError::serialization(std::move(cells).error()));
            table.rows.push_back(std::move(*cells));
        }
        return table;
    }
    return std::unexpected(AppError::serialization("unknown variant `" + type + "`"));
}

} // namespace

ordered_json to_json(AssistantContentBlock const& block)
{
    struct Writer {
        ordered_json operator()(Heading const& b) const
        {
            return ordered_json{{"type", "heading"}, {"level", b.level}, {"segments", segments_json(b.segments)}};
        }
        ordered_json operator()(Paragraph const& b) const
        {
            return ordered_json{{"type", "paragraph"}, {"segments", segments_json(b.segments)}};
        }
        ordered_json operator()(OrderedList const& b) const
        {
            return ordered_json{{"type", "ordered_list"}, {"items", items_json(b.items)}};
        }
        ordered_json operator()(UnorderedList const& b) const
        {
            return ordered_json{{"type", "unordered_list"}, {"items", items_json(b.items)}};
        }
        ordered_json operator()(CodeBlock const& b) const
        {
            return ordered_json{{"type", "code_block"},
                                {"language", b.language ? ordered_json(*b.language) : ordered_json(nullptr)},
                                {"code", b.code}};
        }
        ordered_json operator()(Table const& b) const
        {
            return ordered_json{{"type", "table"}, {"headers", b.headers}, {"rows", b.rows}};
        }
    };
    return std::visit(Writer{}, block);
}

ordered_json to_json(ContentBlocks const& blocks)
{
    auto array = ordered_json::array();
    for (auto const& block : blocks)
        array.push_back(to_json(block));
    return array;
}

Result<ContentBlocks> read_content_blocks(json const& value)
{
    if (!value.is_array())
        return std::unexpected(AppError::serialization(invalid_type_text(value, "a sequence")));
    ContentBlocks blocks;
    for (auto const& entry : value)
        blocks.push_back(TRY(read_block(entry)));
    return blocks;
}

Segments parse_inline_segments(std::string_view text)
{
    Segments segments;
    if (text.empty())
        return segments;
    // The next marker of each kind is looked for again only once the text before it is used up:
    // looking for both from every span would read a long paragraph once per span.
    std::size_t at = 0;
    std::size_t strong = text.find("**");
    std::size_t code = text.find('`');
    while (true) {
        if (strong != std::string_view::npos && strong < at)
            strong = text.find("**", at);
        if (code != std::string_view::npos && code < at)
            code = text.find('`', at);
        if (strong == std::string_view::npos && code == std::string_view::npos) {
            if (at < text.size())
                segments.push_back({InlineText::Kind::Text, std::string(text.substr(at))});
            break;
        }
        bool is_strong = code == std::string_view::npos || (strong != std::string_view::npos && strong < code);
        auto open = is_strong ? strong : code;
        std::string_view marker = is_strong ? std::string_view("**") : std::string_view("`");
        if (open > at)
            segments.push_back({InlineText::Kind::Text, std::string(text.substr(at, open - at))});
        auto close = text.find(marker, open + marker.size());
        if (close == std::string_view::npos) {
            segments.push_back({InlineText::Kind::Text, std::string(text.substr(open))});
            break;
        }
        auto inner = text.substr(open + marker.size(), close - open - marker.size());
        if (!inner.empty())
            segments.push_back({is_strong ? InlineText::Kind::Strong : InlineText::Kind::Code, std::string(inner)});
        at = close + marker.size();
    }
    if (segments.empty())
        segments.push_back({InlineText::Kind::Text, std::string(text)});
    return segments;
}

std::vector<std::string> split_table_row(std::string_view line)
{
    auto trimmed = trim(line);
    while (!trimmed.empty() && trimmed.front() == '|')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '|')
        trimmed.remove_suffix(1);
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c == '\\' && i + 1 < trimmed.size() && (trimmed[i + 1] == '|' || trimmed[i + 1] == '\\')) {
            cell += trimmed[++i];
        } else if (c == '|') {
            cells.emplace_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.emplace_back(trim(cell));
    return cells;
}

std::optional<ContentBlocks> decode_message_content_blocks(std::string_view content)
{
    std::string normalized;
    normalized.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
            continue;
        normalized += content[i];
    }
    std::vector<std::string_view> lines;
    std::string_view rest = normalized;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }

    ContentBlocks blocks;
    std::size_t index = 0;
    while (index < lines.size()) {
        auto line = trim(lines[index]);
        if (line.empty()) {
            ++index;
            continue;
        }
        if (is_fence_line(line)) {
            auto language = trim(line.substr(3));
            CodeBlock block;
            if (!language.empty())
                block.language = std::string(language);
            ++index;
            bool first = true;
            while (index < lines.size() && trim(lines[index]) != fence) {
                if (!first)
                    block.code += '\n';
                block.code += lines[index];
                first = false;
                ++index;
            }
            if (index < lines.size())
                ++index; // the closing fence
            blocks.push_back(std::move(block));
            continue;
        }
        if (table_starts(lines, index)) {
            Table table;
            table.headers = split_table_row(lines[index]);
            index += 2;
            while (index < lines.size() && is_pipe_line(trim(lines[index])))
                table.rows.push_back(split_table_row(lines[index++]));
            blocks.push_back(std::move(table));
            continue;
        }
        if (auto heading = parse_heading_line(line)) {
            blocks.push_back(Heading{heading->first, parse_inline_segments(heading->second)});
            ++index;
            continue;
        }
        if (auto first_item = parse_item(line)) {
            std::vector<Segments> items{parse_inline_segments(first_item->text)};
            ++index;
            while (index < lines.size()) {
                auto next = trim(lines[index]);
                if (next.empty()) {
                    ++index;
                    break;
                }
                auto item = parse_item(next);
                if (item && item->ordered == first_item->ordered) {
                    items.push_back(parse_inline_segments(item->text));
                    ++index;
                    continue;
                }
                if (item || parse_heading_line(next) || is_fence_line(next) || table_starts(lines, index))
                    break;
                auto continuation = parse_inline_segments(" " + std::string(next));
                items.back().insert(items.back().end(), continuation.begin(), continuation.end());
                ++index;
            }
            if (first_item->ordered)
                blocks.push_back(OrderedList{std::move(items)});
            else
                blocks.push_back(UnorderedList{std::move(items)});
            continue;
        }
        std::string joined(line);
        ++index;
        while (index < lines.size()) {
            auto next = trim(lines[index]);
            if (next.empty() || starts_block(lines, index))
                break;
            joined += ' ';
            joined += next;
            ++index;
        }
        blocks.push_back(Paragraph{parse_inline_segments(joined)});
    }
    if (blocks.empty())
        return std::nullopt;
    return blocks;
}

} // namespace tarvex::chat
