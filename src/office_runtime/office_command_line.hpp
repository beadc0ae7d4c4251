#pragma once
// The office routing policy and the office tool's command line as an agent writes it: the route
// tool's decision, and a command text or argv turned into the executable's arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::office_runtime {

// The route tool's decision: which engine and tool serve a format and operation. invalidInput
// "缺少 format" / "缺少 operation" / "unsupported Office routing request".
[[nodiscard]] Result<nlohmann::json> route_office_task(nlohmann::json const& request, bool python_office_ready,
                                                       std::string_view slatework_version);

// Splits a command text with shell-like quoting, then removes a leading program name.
// invalidInput "office_runtime_command_unterminated_quote" or "office_runtime_command_empty".
[[nodiscard]] Result<std::vector<std::string>> split_office_command_line(std::string_view command);

// The final component of a path in either separator style ("/" and "\"), a drive prefix
// ("C:") not counted and "." components skipped; none for a bare root or prefix, or a path
// ending in "..".
[[nodiscard]] std::optional<std::string_view> final_path_component(std::string_view path);

// Drops the first argument when its final path component ("/" and "\" separate) is
// "slatework" or "slatework.exe" in any ASCII case; an empty list, before or after, fails with
// invalidInput "office_runtime_command_empty".
[[nodiscard]] Result<std::vector<std::string>> strip_office_program_name(std::vector<std::string> arguments);

// The texts of a JSON array's items, unchanged; invalidInput
// "office_runtime_argv_must_be_string_array" at the first item that is not a string.
[[nodiscard]] Result<std::vector<std::string>> office_argv_strings(nlohmann::json const& items);

} // namespace tarvex::office_runtime
