#pragma once
// The office tools' one entry: the checked office command-line tool run for an action ("route",
// "render", "inspect", "validate", "slatework", "batch_edit"), every path kept to the added
// projects, and the tool's output made into one JSON record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::office_runtime {

struct OfficeProcessOutput;

// Edits of one batch: at least one, at most this many.
inline constexpr std::size_t max_office_operations = 500;
// How deep an operation's "props" may nest.
inline constexpr std::size_t max_office_props_depth = 16;
// The parse cache keeps the newest this many results.
inline constexpr std::size_t max_office_parse_cache_files = 256;

// Prepares the tool (its failure comes back unchanged, before the name is looked at), then runs
// the action; invalidInput "unknown_office_operation" for any other name.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
execute_office_operations(nlohmann::json arguments, shell::AppHandle& app,
                          project_context::LocalProjectPermissionState const& projects, std::string operation);

// The edit list's rules, first failure wins: count 1 to 500 ("office_operations_count_invalid"),
// each an object ("office_operation_must_be_object") whose "command" is add, set, move, swap or
// remove ("office_operation_command_invalid"), with only the ten allowed keys
// ("office_operation_field_invalid") and "props" at most 16 deep ("office_operation_too_deep").
[[nodiscard]] Result<void> validate_office_operations(nlohmann::json const& operations);

// The depth of a value measured from `depth`: a non-empty object or array is its deepest member's
// at depth + 1; anything else is `depth`.
[[nodiscard]] std::size_t json_nesting_depth(nlohmann::json const& value, std::size_t depth);

// A validation report's errors: the length of "errors" when it is an array, else "errorCount"
// when it is a non-negative integer, else that of "data", else 0.
[[nodiscard]] std::uint64_t count_validation_errors(nlohmann::json const& report);

// The tool's argv of a "slatework" request: a non-empty "argv" of texts, else the split
// "command"; the program name removed.
[[nodiscard]] Result<std::vector<std::string>> parse_office_argv(nlohmann::json const& input);

// A successful run's standard output as JSON (other "office_runtime_invalid_json: ..."); an
// unsuccessful run is other "office_runtime_command_failed: " + its standard error.
[[nodiscard]] Result<nlohmann::json> office_output_json(OfficeProcessOutput const& output);

// Keeps the newest 256 regular files of the folder (oldest modification first, an unreadable
// time before all, equal times by name); folders are never touched. Never fails.
void prune_office_parse_cache(std::filesystem::path const& folder);

} // namespace tarvex::office_runtime
