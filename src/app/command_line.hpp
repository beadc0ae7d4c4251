#pragma once
// The one command-line option and the release-smoke variable, checked before anything else.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex::app {

inline constexpr std::string_view self_check_option = "--runtime-self-check-output";

struct StartOptions {
    std::optional<std::filesystem::path> runtime_self_check_output;
    std::optional<std::filesystem::path> release_smoke_data_dir;
};

// A misuse: the line to write to standard error, and exit code 2.
struct UsageFailure {
    std::string line;
};

// args[0] is the program path; smoke_dir is TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR when set.
[[nodiscard]] std::variant<StartOptions, UsageFailure> parse_start_options(std::vector<std::string> const& args,
                                                                          std::optional<std::string> const& smoke_dir);

} // namespace tarvex::app
