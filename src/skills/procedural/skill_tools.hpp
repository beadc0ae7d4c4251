#pragma once
// The agent's procedural-memory tools in the namespace "tarvex.skills": skills_list and
// skill_view read the skills the calling session's memory profile can see, skill_manage proposes
// a change as a pending candidate. Which profile a call works on is decided by the trusted run
// context alone: the chat session's row gives the account and the profile frozen into it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::storage {
class StorageEngine;
}
namespace tarvex::tools {
class ToolRegistry;
struct ToolCallContext;
} // namespace tarvex::tools

namespace tarvex::skills {

inline constexpr std::string_view skill_tools_provider_id = "tarvex.skills";

struct SkillToolContext {
    // The roots are formed from these at every call, as the user's listing forms them: a plugin's
    // skills enabled during a session are seen by its next call.
    SkillRootBases skill_root_bases;
    std::filesystem::path app_data_dir;
    std::shared_ptr<storage::StorageEngine const> storage; // read for the session row only
};

[[nodiscard]] SkillToolContext clone_skill_tool_context(SkillToolContext const& context);

// The account ("__local__" for the local one) and memory profile frozen into a chat session, or
// none when no session has the id (looked up unchanged).
struct SessionSkillScope {
    std::string account_id;
    std::string profile_id;
};
[[nodiscard]] boost::asio::awaitable<Result<std::optional<SessionSkillScope>>>
read_session_skill_scope(std::shared_ptr<storage::StorageEngine const> storage, std::string session_id);

// The calling session's profile folders, behind the roots formed now: "Skill 工具缺少会话作用域"
// without a context or with a blank session id, "Skill 工具会话不存在" when no session has that id.
[[nodiscard]] boost::asio::awaitable<Result<ProfileSkillPaths>>
resolve_skill_tool_scope(SkillToolContext context, std::optional<tools::ToolCallContext> call);

[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_skills_list_tool(SkillToolContext context, nlohmann::json arguments, std::optional<tools::ToolCallContext> call);
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_skill_view_tool(SkillToolContext context, nlohmann::json arguments, std::optional<tools::ToolCallContext> call);
// The proposal's source is the calling session whatever the arguments say: a sessionId argument
// is replaced by it, and a messageId is kept only when that argument was absent or the same.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_skill_manage_tool(SkillToolContext context, nlohmann::json arguments, std::optional<tools::ToolCallContext> call);

// Registers skills_list, skill_view and skill_manage in that order; the first failure ends it.
[[nodiscard]] boost::asio::awaitable<Result<void>> build_skill_tool_definitions(tools::ToolRegistry& registry,
                                                                               SkillToolContext context);

} // namespace tarvex::skills
