#pragma once
// The launch parameters of a runtime child and how its command line and environment are built
// from them: nothing of our environment reaches it but a short allow-list, and everything the
// runtime host needs is passed as TARVEX_* variables, but the control channel's endpoint and
// token and the resource path lists, which it reads once from inherited descriptors: the token
// must not show in /proc, and the lists grow with the user's skills past what exec takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/llm_client.hpp"

namespace tarvex::agent_runtime {

// The runtime host's heap bound (Node's --max-old-space-size): far above what a long session with
// images needs, and low enough that a runaway reply ends the host instead of the machine's memory.
inline constexpr std::uint32_t runtime_host_heap_limit_mib = 1536;

// The host's young generation starts at the semi-space size it grows to anyway (V8's
// --min-semi-space-size, in MiB; its usual bound is the same 16). Loading the coding-agent package
// leaves some 50 MiB that lives on: from V8's default start of 1 MiB the young generation copies
// it through 16 scavenges on the way to ready, from 16 MiB through 6.
inline constexpr std::uint32_t runtime_host_semi_space_mib = 16;

// One permission mode for the whole program: the settings' own.
using config::ChatPermissionMode;

[[nodiscard]] std::string_view permission_mode_text(ChatPermissionMode mode);

struct SidecarLaunchConfig {
    std::filesystem::path node_path;        // the managed `node`
    std::filesystem::path host_script_path; // host.mjs, the only argument
    // The keeper that holds the host's tree (child::ChildSpec::keeper): without it, what the
    // host's tools start would outlive a killed program.
    std::optional<std::filesystem::path> keeper_path;
    std::filesystem::path data_dir;         // TARVEX_AGENT_DATA_DIR
    // The host's folder in the program's cache: Node's compile cache goes there (NODE_COMPILE_CACHE),
    // for the host and for every Node program its tools start, and so do the extensions the host
    // compiles (TARVEX_AGENT_JITI_CACHE), instead of the user's temporary folder, where they would
    // grow unseen. None leaves Node's and the extension loader's own choice.
    std::optional<std::filesystem::path> cache_dir;
    std::string control_endpoint;           // "unix://..." (or "npipe://...")
    std::string control_token;              // secret: handed on a pipe, never in the environment
    std::string response_locale;            // "zh-CN" or "en-US"
    std::vector<std::filesystem::path> extension_paths;
    std::vector<std::filesystem::path> skill_paths;
    std::vector<std::filesystem::path> prompt_paths;
    std::vector<std::filesystem::path> theme_paths;
    std::optional<std::filesystem::path> session_path; // a session file to resume
    std::optional<nlohmann::json> managed_provider_config;
    std::map<std::string, std::string> provider_account_map;
    std::map<std::string, nlohmann::json> provider_configs;
    std::map<std::string, std::string> doc_ai_env;
    std::uint64_t timeout_ms = 0; // the readiness handshake's bound
    // TARVEX_PROVIDER_STALL_MS: a provider request that delivers no byte for this long fails as
    // a time-out, as the LLM client's own streams do.
    std::chrono::milliseconds provider_stall_limit = llm::stream_stall_limit;
    // The host's heap bound in MiB; 0 leaves Node's own (stand-in hosts that are not Node).
    std::uint32_t heap_limit_mib = runtime_host_heap_limit_mib;
    // The young generation's starting semi-space in MiB; 0 leaves Node's own (as above).
    std::uint32_t semi_space_mib = runtime_host_semi_space_mib;
    ChatPermissionMode permission_mode = ChatPermissionMode::Default;
    // The launch takes a spare host that matches it when one waits, and leaves a spare for the
    // next launch once its own host is ready (hosts that take `--spare`: host.mjs).
    bool keep_spare_host = false;
    // Called with the child's pid right after it started, before readiness: a control server
    // admits only that process, and the child may reach for it during its start.
    std::function<void(int pid)> on_spawn;
};

// The variables a runtime child inherits from ours, in this order, when we have them.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> collect_allowed_host_env(char const* const* source = nullptr);

// The launch's checks, in order; the first that fails decides the error.
[[nodiscard]] Result<void> validate_sidecar_launch(SidecarLaunchConfig const& config);

// The child to start: `node --max-old-space-size=N --min-semi-space-size=M host.mjs` in the key's
// working directory with exactly the allowed variables, NODE_COMPILE_CACHE and
// TARVEX_AGENT_JITI_CACHE (with a cache folder) and the TARVEX_* ones, all three streams
// piped, {"endpoint", "token"} as JSON on descriptor 3 (TARVEX_AGENT_CONTROL_FD), and on
// descriptor 4 (TARVEX_AGENT_RESOURCE_PATHS_FD) one JSON object of the four path lists, each a
// JSON array of strings under its name (TARVEX_ADDITIONAL_EXTENSION_PATHS, ..._SKILL_PATHS,
// ..._PROMPT_PATHS, ..._THEME_PATHS). Fails only when a JSON text cannot be written (a path
// that is not UTF-8).
[[nodiscard]] Result<child::ChildSpec> build_runtime_command(SidecarLaunchConfig const& config,
                                                             std::string const& working_directory,
                                                             char const* const* host_environment = nullptr);

// A host started before its session: it loads the coding agent, which is most of a start, with
// only what every launch of the program shares, and becomes one session's host when the
// handover reaches its standard input.
struct SpareHostLaunch {
    // `host.mjs --spare` with the launch's program, options, keeper and allowed variables, and of
    // the TARVEX_* ones only the data folder and the parent's pid, in the data folder.
    child::ChildSpec spare;
    // One line, {"cwd", "env", "control", "resourcePaths"}: the working directory, the other
    // TARVEX_* variables, and what the direct start passes on descriptors 3 and 4.
    std::string handover;
};

// The spare form of `command`, which build_runtime_command made for the same launch.
[[nodiscard]] Result<SpareHostLaunch> spare_host_launch(SidecarLaunchConfig const& config,
                                                        child::ChildSpec const& command);

// Whether a spare started as `started` can stand in for one started as `wanted`.
[[nodiscard]] bool same_spare_launch(child::ChildSpec const& started, child::ChildSpec const& wanted);

} // namespace tarvex::agent_runtime
