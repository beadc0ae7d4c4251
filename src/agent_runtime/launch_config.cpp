/*
 * Turns a launch configuration into the specification of the runtime host's child process, in a
 * direct form and in a spare form that gets its session later. The direct form is built first:
 * settings become JSON texts, then come arguments, environment and the two inherited data blocks.
 * The spare form is derived from that finished specification by sorting its environment entries
 * into shared ones and session ones, so program and options agree between the two. Nothing here
 * starts a process, and validation is a separate call that the building functions do not make
 * themselves.
 */
#include "agent_runtime/launch_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform_node_runtime/environment.hpp"

namespace tarvex::agent_runtime {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// These are the only keys doc_ai_env may hold. A further variable has to be listed here first, or
// validate_sidecar_launch refuses the whole launch.
constexpr std::array<std::string_view, 3> doc_ai_names = {"TARVEX_DOC_AI_PYTHON", "TARVEX_DOC_AI_PYTHONPATH",
                                                          "TARVEX_DOC_AI_MODULE"};

// Where the host finds the control channel's settings: the first handed descriptor; and the
// resource path lists, which grow with the user's skills and plugins past what exec takes: the
// second.
constexpr int control_descriptor = 3;
constexpr int resource_paths_descriptor = 4;

// Text made only of whitespace counts as blank, so "  " fails the same checks as "".
bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The strict handler makes dump throw on invalid UTF-8, and the catch turns that into an error
// result. An indent of -1 keeps the text on one line, and line breaks inside strings are written
// as escapes; the handover relies on both.
Result<std::string> compact(json const& value)
{
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (json::exception const&) {
        return std::unexpected(AppError::serialization("path contains invalid UTF-8 characters"));
    }
}

json path_list(std::vector<fs::path> const& paths)
{
    // Starting from an explicit array makes an empty vector serialize as [] and not as null.
    json list = json::array();
    for (auto const& path : paths)
        list.push_back(path.string());
    return list;
}

// The four resource path lists under the names they are known by, as one JSON object: what a
// direct start reads on its descriptor and a spare in its handover.
json resource_path_lists(SidecarLaunchConfig const& config)
{
    // Every inner pair begins with a string, which is why the initializer list becomes a JSON
    // object and not an array of arrays.
    return json{{"TARVEX_ADDITIONAL_EXTENSION_PATHS", path_list(config.extension_paths)},
                {"TARVEX_ADDITIONAL_SKILL_PATHS", path_list(config.skill_paths)},
                {"TARVEX_ADDITIONAL_PROMPT_PATHS", path_list(config.prompt_paths)},
                {"TARVEX_ADDITIONAL_THEME_PATHS", path_list(config.theme_paths)}};
}

} // namespace

std::string_view permission_mode_text(ChatPermissionMode mode) { return config::chat_permission_mode_name(mode); }

// Entries arrive as NAME=value and are split at the first '=', so a value may contain more of
// them: "A=b=c" gives the name "A" and the value "b=c". A variable whose value is not valid UTF-8
// is left out without an error.
std::vector<std::pair<std::string, std::string>> collect_allowed_host_env(char const* const* source)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& entry : child::allow_listed_environment(child::runtime_environment_allow_list, source)) {
        auto equals = entry.find('=');
        auto value = entry.substr(equals + 1);
        if (is_valid_utf8(value))
            pairs.emplace_back(entry.substr(0, equals), std::move(value));
    }
    return pairs;
}

Result<void> validate_sidecar_launch(SidecarLaunchConfig const& config)
{
    // A missing keeper is accepted, but one that is given must be absolute. The token's length is
    // counted in bytes, so 31 fails and 32 passes. All these conditions share one message, which
    // does not tell which of them failed.
    if (!config.node_path.is_absolute() || !config.host_script_path.is_absolute() || !config.data_dir.is_absolute() ||
        blank(config.control_endpoint) || config.timeout_ms == 0 || config.control_token.size() < 32 ||
        (config.keeper_path && !config.keeper_path->is_absolute()))
        return std::unexpected(AppError::validation("sidecar launch paths, control endpoint, and timeout must be explicit"));
    if (config.session_path && !config.session_path->is_absolute())
        return std::unexpected(AppError::validation("existing agent session path must be absolute"));
    if (config.response_locale != "zh-CN" && config.response_locale != "en-US")
        return std::unexpected(AppError::validation("sidecar response locale must be zh-CN or en-US"));
    // A listed name with a blank value is refused as well; to leave a setting out, its key must be
    // absent from the map.
    for (auto const& [name, value] : config.doc_ai_env) {
        if (std::ranges::find(doc_ai_names, name) == doc_ai_names.end() || blank(value))
            return std::unexpected(AppError::security_violation("sidecar doc-ai environment contains an unsupported entry"));
    }
    // TARVEX_DOC_AI_MODULE is not tested here, so it may hold something other than an absolute
    // path.
    for (auto const* name : {"TARVEX_DOC_AI_PYTHON", "TARVEX_DOC_AI_PYTHONPATH"}) {
        auto found = config.doc_ai_env.find(name);
        if (found != config.doc_ai_env.end() && !fs::path(found->second).is_absolute())
            return std::unexpected(AppError::validation("sidecar doc-ai paths must be absolute"));
    }
    if (!config.control_endpoint.starts_with("unix://") && !config.control_endpoint.starts_with("npipe://"))
        return std::unexpected(AppError::security_violation("sidecar control endpoint must use unix:// or npipe://"));
    return {};
}

Result<child::ChildSpec> build_runtime_command(SidecarLaunchConfig const& config, std::string const& working_directory,
                                               char const* const* host_environment)
{
    // An explicit object makes an empty map come out as {} and not as null; the same holds for the
    // provider configurations below.
    json account_map = json::object();
    for (auto const& [provider, account] : config.provider_account_map)
        account_map[provider] = account;
    json provider_configs = json::object();
    for (auto const& [provider, value] : config.provider_configs)
        provider_configs[provider] = value;
    auto account_map_text = TRY(compact(account_map));
    auto provider_configs_text = TRY(compact(provider_configs));
    // Stays empty when there is no managed configuration, and then the variable is not set at all.
    std::optional<std::string> managed_text;
    if (config.managed_provider_config)
        managed_text = TRY(compact(*config.managed_provider_config));
    auto resource_paths_text = TRY(compact(resource_path_lists(config)));

    child::ChildSpec launch_setup;
    launch_setup.program = config.node_path;
    // The Node options have to come before the script path, because Node hands whatever follows
    // the script to the script itself. With the default limit this adds
    // "--max-old-space-size=1536".
    if (config.heap_limit_mib != 0)
        launch_setup.arguments.push_back("--max-old-space-size=" + std::to_string(config.heap_limit_mib));
    if (config.semi_space_mib != 0)
        launch_setup.arguments.push_back("--min-semi-space-size=" + std::to_string(config.semi_space_mib));
    launch_setup.arguments.push_back(config.host_script_path.string());
    launch_setup.arguments = platform_node_runtime::managed_node_arguments(std::move(launch_setup.arguments));
    launch_setup.working_directory = fs::path(working_directory);
    launch_setup.keeper = config.keeper_path;
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    // Appends without looking for an earlier entry of the same name, so a new variable must not
    // repeat one that is already added.
    auto add = [&launch_setup](std::string_view name, std::string_view value) {
        launch_setup.environment.push_back(std::string(name) + "=" + std::string(value));
    };
    for (auto const& [name, value] : collect_allowed_host_env(host_environment))
        add(name, value);
    if (config.cache_dir) {
        add("NODE_COMPILE_CACHE", (*config.cache_dir / "node-compile-cache").string());
        add("TARVEX_AGENT_JITI_CACHE", (*config.cache_dir / "jiti").string());
    }
    add("TARVEX_AGENT_CWD", working_directory);
    add("TARVEX_AGENT_DATA_DIR", config.data_dir.string());
    // The channel's endpoint and token come on a pipe the host reads once: its environment
    // would show them to every process of the user for the host's whole life.
    auto control_text = TRY(compact(json{{"endpoint", config.control_endpoint}, {"token", config.control_token}}));
    // The order of the two pushes into inherited_data decides the descriptors: this block is
    // announced as 3 and the resource lists further down as 4. Swapping them, or pushing another
    // block in between, would make the two _FD variables point at the wrong data unless the
    // constants change too.
    launch_setup.inherited_data.push_back(std::move(control_text));
    add("TARVEX_AGENT_CONTROL_FD", std::to_string(control_descriptor));
    add("TARVEX_PROVIDER_ACCOUNT_MAP", account_map_text);
    add("TARVEX_PROVIDER_CONFIGS", provider_configs_text);
    add("TARVEX_RESPONSE_LOCALE", config.response_locale);
    add("TARVEX_PERMISSION_MODE", permission_mode_text(config.permission_mode));
    // Sent as a plain count of milliseconds: a limit of 90 seconds becomes "90000".
    add("TARVEX_PROVIDER_STALL_MS", std::to_string(config.provider_stall_limit.count()));
    launch_setup.inherited_data.push_back(std::move(resource_paths_text));
    add("TARVEX_AGENT_RESOURCE_PATHS_FD", std::to_string(resource_paths_descriptor));
    // Taken from the running process, so it is the same for each launch this process builds and
    // does not keep a spare from matching.
    add("TARVEX_AGENT_PARENT_PID", std::to_string(::getpid()));
    for (auto const& [name, value] : config.doc_ai_env)
        add(name, value);
    if (config.session_path)
        add("TARVEX_AGENT_SESSION_PATH", config.session_path->string());
    if (managed_text)
        add("TARVEX_MANAGED_PROVIDER_CONFIG", *managed_text);
    return launch_setup;
}

// The command's inherited_data is not carried over; the same content is rebuilt from config for
// the handover. Both arguments must therefore describe the same launch, or the spare would get one
// session's environment with another's control channel.
Result<SpareHostLaunch> spare_host_launch(SidecarLaunchConfig const& config, child::ChildSpec const& command)
{
    SpareHostLaunch launch;
    auto& spare = launch.spare;
    spare.program = command.program;
    spare.arguments = command.arguments;
    spare.arguments.emplace_back("--spare");
    // The data folder stands in for the session's working directory, which travels as "cwd" in the
    // handover. Spares built for sessions in different folders can thus still compare equal.
    spare.working_directory = config.data_dir;
    spare.keeper = command.keeper;
    spare.standard_input = command.standard_input;
    spare.standard_output = command.standard_output;
    spare.standard_error = command.standard_error;

    // What every launch of the program shares stays in the spare's environment; the rest is
    // the session's and comes with the handover.
    constexpr std::string_view shared[] = {"TARVEX_AGENT_DATA_DIR", "TARVEX_AGENT_PARENT_PID"};
    json session_env = json::object();
    for (auto const& entry : command.environment) {
        auto const equals = entry.find('=');
        auto const name = std::string_view(entry).substr(0, equals);
        // PATH and NODE_COMPILE_CACHE lack the prefix and stay with the spare, as do the two
        // shared names. TARVEX_AGENT_CWD=/work becomes a member of session_env. The two descriptor
        // variables go to neither side, since a spare is given no inherited data for them to point
        // at.
        if (!name.starts_with("TARVEX_") || std::ranges::find(shared, name) != std::end(shared))
            spare.environment.push_back(entry);
        else if (name != "TARVEX_AGENT_CONTROL_FD" && name != "TARVEX_AGENT_RESOURCE_PATHS_FD")
            session_env[std::string(name)] = entry.substr(equals + 1);
    }
    // What the direct start hands on descriptors comes in the line: the pipe to a spare takes
    // any length, as fast as the spare reads it.
    json handover = {{"cwd", command.working_directory.value_or(config.data_dir).string()},
                     {"env", std::move(session_env)},
                     {"control", {{"endpoint", config.control_endpoint}, {"token", config.control_token}}},
                     {"resourcePaths", resource_path_lists(config)}};
    // compact leaves no raw line break in the text, so the one added here is the only one and
    // marks the end of the handover.
    launch.handover = TRY(compact(handover)) + "\n";
    return launch;
}

// A new PATH value or heap limit makes two spares differ, while another session's folder, token or
// locale does not, because those are in the handover. The environment is compared in order, so the
// same entries in another order do not match. Streams and inherited data are not looked at.
bool same_spare_launch(child::ChildSpec const& started, child::ChildSpec const& wanted)
{
    return started.program == wanted.program && started.arguments == wanted.arguments &&
           started.environment == wanted.environment && started.working_directory == wanted.working_directory &&
           started.keeper == wanted.keeper;
}

} // namespace tarvex::agent_runtime
