#pragma once
// What the office runtime offers the tool plugins while the office command-line tool is not part
// of this build: the skill assessment, the office tool operations and the stage-timing trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

enum class OfficeSkillReadiness : std::uint8_t { Ready, Preparing, Degraded, NeedsAction };

// "ready", "preparing", "degraded", "needsAction".
[[nodiscard]] std::string_view office_skill_readiness_text(OfficeSkillReadiness readiness);

// One office skill ("docx", "xlsx", "pptx", "pdf", "ocr") and whether it can work.
struct OfficeSkillStatus {
    std::string id;
    std::string display_name; // "Slatework", "PDFium", "PaddleOCR"
    std::optional<std::string> version;
    std::optional<std::string> message;
    OfficeSkillReadiness readiness = OfficeSkillReadiness::NeedsAction;
};

// The skill records; none while nothing assesses the office runtime. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<OfficeSkillStatus>> assess_office_skills(shell::AppHandle& app);

// Runs one office tool operation ("route", "slatework", "inspect", "batch_edit", "render",
// "validate"). The office command-line tool must be prepared first; while the build carries no
// office runtime every operation fails as that preparation does, with other
// "office_runtime_manifest_missing".
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
execute_office_operations(nlohmann::json arguments, shell::AppHandle& app,
                          project_context::LocalProjectPermissionState const& projects, std::string operation);

// INFO "Office runtime stage timing" with event "office_runtime.stage_timing", the stage, its
// elapsed milliseconds and whether a cache answered.
void trace_office_stage_timing(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit);

} // namespace tarvex::office_runtime
