#pragma once
// The runtime self-check of a release smoke run: the runtime prepared, the managed-model canary
// run twice when a smoke access token is given, a JSON report written through a temporary
// sibling and a rename, and the exit code that says whether it passed (0) or not (2).
//
// The smoke token lives only in the in-memory settings for the canary and is cleared after it; it
// is never logged, written to the report or saved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::config {
class SettingsStore;
}

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::string_view smoke_access_token_variable = "TARVEX_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN";
inline constexpr std::string_view canary_model_id = "deepseek-v4-flash";
inline constexpr int self_check_passed_exit = 0;
inline constexpr int self_check_failed_exit = 2;

// The token when the variable is set, valid UTF-8 and not blank; untrimmed.
[[nodiscard]] std::optional<std::string> read_smoke_access_token(char const* value);

[[nodiscard]] nlohmann::json build_self_check_failure_report(std::string_view stage, std::string_view local_status,
                                                             std::string_view managed_status,
                                                             nlohmann::json fault);
// Without a model check: "skipped_no_access_token" and "managedModel" null.
[[nodiscard]] nlohmann::json build_self_check_success_report(nlohmann::json runtime_state,
                                                             std::optional<nlohmann::json> managed_model);

// Pretty JSON (two spaces, keys in byte order, no final newline) written to ".<name>.<pid>.tmp"
// beside the path (created exclusively), synced and renamed over it. On failure the temporary
// file is removed and the final path is left as it was.
[[nodiscard]] Result<void> write_self_check_report(std::filesystem::path const& path, nlohmann::json const& report);

// The whole check; gives the exit code.
[[nodiscard]] boost::asio::awaitable<int> run_runtime_self_check(AgentRuntimeService& service,
                                                                 config::SettingsStore* settings,
                                                                 std::filesystem::path report_path,
                                                                 std::optional<std::string> access_token);

} // namespace tarvex::agent_runtime
