#pragma once
// The structured content of an assistant message and its rebuilding from the message's
// Markdown-like text. Pure functions: no storage, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::chat {

struct InlineText {
    enum class Kind : std::uint8_t { Text, Strong, Code };
    Kind kind = Kind::Text;
    std::string text;
    bool operator==(InlineText const&) const = default;
};
using Segments = std::vector<InlineText>;

struct Heading {
    std::uint8_t level = 1;
    Segments segments;
    bool operator==(Heading const&) const = default;
};
struct Paragraph {
    Segments segments;
    bool operator==(Paragraph const&) const = default;
};
struct OrderedList {
    std::vector<Segments> items;
    bool operator==(OrderedList const&) const = default;
};
struct UnorderedList {
    std::vector<Segments> items;
    bool operator==(UnorderedList const&) const = default;
};
struct CodeBlock {
    std::optional<std::string> language;
    std::string code;
    bool operator==(CodeBlock const&) const = default;
};
struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    bool operator==(Table const&) const = default;
};

using AssistantContentBlock = std::variant<Heading, Paragraph, OrderedList, UnorderedList, CodeBlock, Table>;
using ContentBlocks = std::vector<AssistantContentBlock>;

// {"type": ..., then the variant's keys}.
[[nodiscard]] nlohmann::ordered_json to_json(AssistantContentBlock const& block);
[[nodiscard]] nlohmann::ordered_json to_json(ContentBlocks const& blocks);
// A stored array of blocks, read strictly (unknown keys ignored); the error names what broke.
[[nodiscard]] Result<ContentBlocks> read_content_blocks(nlohmann::json const& value);

// The blocks of a message's text; none when the text yields no block.
[[nodiscard]] std::optional<ContentBlocks> decode_message_content_blocks(std::string_view content);
// Text, **strong** and `code` runs; markers do not nest.
[[nodiscard]] Segments parse_inline_segments(std::string_view text);
// The cells of one table line, with \| and \\ escapes.
[[nodiscard]] std::vector<std::string> split_table_row(std::string_view line);

} // namespace tarvex::chat
