#pragma once
// The order of start-up, in one place: the documented steps, and the table of every phase in the
// order it runs. A module registers its phases by their names here and says nothing about where
// they go; the start-up frame refuses a phase that is not in the table, one that another area
// registers, and a row that the area it names leaves out.

#include <cstdint>
#include <string_view>

namespace tarvex::dispatch {

// The documented start-up steps. A step whose area is not built yet has no phase; when its area
// arrives, its phases take their rows in the table. Never reorder: later steps rely on what
// earlier ones built.
enum class StartupStep : std::uint8_t {
    StorageInit = 1,
    ClaimedSessionCleanup,
    ConfigLoad,
    CapabilityCatalog,
    AgentRuntime,
    ImAgentBridge,
    ImRuntime,
    RuntimeSelfCheck,
    LlmGateway,
    MemoryV2,
    McpManager,
    BuiltinTools,
    McpCredentialCleanup,
    McpInstallTools,
    GoalTools,
    ProceduralMemoryTools,
    MemoryTools,
    ProjectContextTools,
    ToolPlugins,
    HandOver, // 20: what is handed to the shell once every other step has run
};

// One row of the start-up table: the phase `name` that the module of `area` registers, in
// `step`. A phase that does one part of a documented phase fails as that phase ("desktop.startup.
// <reported_as>"): the token store and the provider accounts are part of loading the settings.
struct StartupSlot {
    constexpr StartupSlot(std::string_view name, StartupStep step, std::string_view area,
                          std::string_view part_of = {})
        : name(name), step(step), area(area), reported_as(part_of.empty() ? name : part_of)
    {
    }

    std::string_view name;
    StartupStep step;
    std::string_view area;
    std::string_view reported_as;
};

namespace startup_rows {
using enum StartupStep;

// Every phase of start-up, in the order it runs.
inline constexpr StartupSlot table[] = {
    // The set-up hook's own steps before the database: the retired memory data goes first, the
    // HTML workflow runtime starts once the storage is open.
    {"retired_memory_cleanup", StorageInit, "python_runtime"},
    {"python_runtime_locks", StorageInit, "python_runtime"},
    {"python_runtime_switch_repair", StorageInit, "python_runtime"},
    {"hot_content_lock", StorageInit, "hot_content"},
    {"hot_content_leftovers", StorageInit, "hot_content"},
    {"storage_init", StorageInit, "storage"},
    {"workflow_html_runtime", StorageInit, "workflow_html_runtime"},
    {"default_python_capability", StorageInit, "office_runtime"},
    {"claimed_session_cleanup", ClaimedSessionCleanup, "project_context"},
    // The settings load with the token store they own; then what is built from them.
    {"token_store", ConfigLoad, "auth", "config_load"},
    {"config_load", ConfigLoad, "config"},
    {"bug_reporter_binding", ConfigLoad, "bug_report", "config_load"},
    {"cloud_session", ConfigLoad, "auth", "config_load"},
    {"llm_config", ConfigLoad, "llm", "config_load"},
    {"project_permission_state", CapabilityCatalog, "project_context"},
    {"capability_catalog", CapabilityCatalog, "tools"},
    {"workflow_session_lock", CapabilityCatalog, "workflow_designer"},
    // The built-in tools register in their documented order: list_nodes with the catalogue,
    // then ask_user, then create_rule and internet_search.
    {"list_nodes_tool", CapabilityCatalog, "tools", "builtin_tools"},
    {"agent_runtime", AgentRuntime, "agent_runtime"},
    {"im_agent_bridge", ImAgentBridge, "im_runtime"},
    {"im_runtime", ImRuntime, "im_runtime"},
    {"runtime_self_check", RuntimeSelfCheck, "agent_runtime"},
    {"llm_gateway", LlmGateway, "llm"},
    {"memory_v2", MemoryV2, "memory"},
    {"mcp_manager", McpManager, "mcp"},
    {"plugin_swap_repair", McpManager, "plugin_install"},
    {"ask_user_tool", BuiltinTools, "goal", "builtin_tools"},
    {"builtin_tools", BuiltinTools, "tools"},
    {"mcp_credential_cleanup", McpCredentialCleanup, "mcp"},
    {"mcp_install_tools", McpInstallTools, "mcp"},
    {"approvals", GoalTools, "goal"},
    {"goal_tools", GoalTools, "goal"},
    {"procedural_memory_tools", ProceduralMemoryTools, "memory"},
    {"skill_store_recovery", ProceduralMemoryTools, "skills"},
    {"memory_tools", MemoryTools, "memory"},
    {"project_context_tools", ProjectContextTools, "project_context"},
    {"tool_plugins", ToolPlugins, "tool_plugins"},
    // The tests' own area, built only into a test program.
    {"test_area", ToolPlugins, "test_area"},
    {"ai_node_assistant", HandOver, "ai_assistant"},
    {"capability_snapshots", HandOver, "tools"},
    {"mcp_auto_connect", HandOver, "mcp"},
    {"plugin_market_periodic_sync", HandOver, "plugin_market"},
    {"agent_runtime_spare", HandOver, "agent_runtime"},
    // What writes killed in an earlier run left in the program's own folders, swept beside the
    // first commands.
    {"atomic_write_leftovers", HandOver, "storage"},
};
} // namespace startup_rows

inline constexpr auto const& startup_slots = startup_rows::table;

// The rows follow the steps, and a name has one row.
consteval bool startup_slots_are_ordered()
{
    for (std::size_t row = 0; row < std::size(startup_slots); ++row) {
        if (row > 0 && startup_slots[row].step < startup_slots[row - 1].step)
            return false;
        for (std::size_t other = 0; other < row; ++other)
            if (startup_slots[other].name == startup_slots[row].name)
                return false;
    }
    return true;
}
static_assert(startup_slots_are_ordered(), "start-up rows out of step order or named twice");

// The row of a phase name, or none.
[[nodiscard]] constexpr StartupSlot const* find_startup_slot(std::string_view name)
{
    for (auto const& slot : startup_slots)
        if (slot.name == name)
            return &slot;
    return nullptr;
}

} // namespace tarvex::dispatch
