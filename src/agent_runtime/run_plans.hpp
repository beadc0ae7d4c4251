#pragma once
// Plan records: the runtime reports a plan through the start of the plan tool, a plan record in
// the result details of the planning tools, or a custom session entry. Input is checked strictly
// and turned into one normalised plan object; input that breaks any rule gives no plan at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvex::agent_runtime {

enum class InnerWhitespace : unsigned char { Keep, Collapse };

// A string, trimmed, non-empty and at most `max_chars` code points long (counted before
// collapsing); with Collapse its inner white space runs become one space.
[[nodiscard]] std::optional<std::string> bounded_text(nlohmann::json const& value, std::size_t max_chars,
                                                      InnerWhitespace inner);

// {"kind": "plan", "sourceType", "phase", "planId", "goal", "planMarkdown", "steps", "source"}
// from a record of version 1, or none.
[[nodiscard]] std::optional<nlohmann::json> parse_plan_record(std::string_view source_type,
                                                              nlohmann::json const& record);

// A plan being drawn up (the plan tool's start with its goal), or the record in the result
// details of a planning tool's end; none otherwise.
[[nodiscard]] std::optional<nlohmann::json> extract_plan_from_tool_result(std::string_view type,
                                                                          nlohmann::json const& event);

// The record of an "entry_appended" event whose custom entry type is the plan event's.
[[nodiscard]] std::optional<nlohmann::json> plan_from_custom_entry(nlohmann::json const& event);

} // namespace tarvex::agent_runtime
