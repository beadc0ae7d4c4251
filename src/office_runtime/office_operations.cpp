#include "office_runtime/office_operations.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace tarvex::office_runtime {

namespace {

constexpr std::string_view office_target = "tarvex::office_runtime";

} // namespace

std::string_view office_skill_readiness_text(OfficeSkillReadiness readiness)
{
    switch (readiness) {
    case OfficeSkillReadiness::Ready:
        return "ready";
    case OfficeSkillReadiness::Preparing:
        return "preparing";
    case OfficeSkillReadiness::Degraded:
        return "degraded";
    case OfficeSkillReadiness::NeedsAction:
        break;
    }
    return "needsAction";
}

boost::asio::awaitable<std::vector<OfficeSkillStatus>> assess_office_skills(shell::AppHandle&)
{
    co_return std::vector<OfficeSkillStatus>{};
}

boost::asio::awaitable<Result<nlohmann::json>>
execute_office_operations(nlohmann::json, shell::AppHandle&, project_context::LocalProjectPermissionState const&,
                          std::string)
{
    // The office tool's manifest is not among this build's resources, so its preparation fails
    // before any operation, "route" included.
    co_return std::unexpected(AppError::other("office_runtime_manifest_missing"));
}

void trace_office_stage_timing(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit)
{
    log::info(office_target, "Office runtime stage timing",
              {{"event", "office_runtime.stage_timing"},
               {"stage", stage},
               {"elapsed_ms", elapsed_ms},
               {"cache_hit", cache_hit}});
}

} // namespace tarvex::office_runtime
