#pragma once
// The office environment check: the default Python capability preparation, then one entry for
// each thing office documents need (the office tool, the office skills, the dedicated Python,
// the Python office packages, PDF, OCR, the rendering browser), and the preparation's error.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "office_runtime/browser/office_browser_install.hpp"
#include "office_runtime/capability/python_capability.hpp"
#include "office_runtime/office_manifest.hpp"
#include "office_runtime/office_readiness.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex::office_runtime {

struct OfficeEnvironmentCheckItem {
    std::string id;
    bool ok = false;
    bool required = true;
    std::string message;
    bool operator==(OfficeEnvironmentCheckItem const&) const = default;
};

struct OfficeEnvironmentCheck {
    bool ok = false;
    std::string checked_at; // RFC 3339 UTC, "+00:00"
    std::vector<OfficeEnvironmentCheckItem> checks;
};

// {"ok", "checkedAt", "checks"} with each entry's {"id", "ok", "required", "message"}.
[[nodiscard]] nlohmann::ordered_json to_json(OfficeEnvironmentCheck const& check);

// What the check's steps found, in their calling order.
struct OfficeEnvironmentFindings {
    Result<void> preparation;
    Result<PreparedOfficeRuntime> tool;
    Result<python_runtime::PythonRuntimeStatus> python;
    bool doc_ai_healthy = false; // writers declared and the health run passed
    std::vector<OfficeFormatStatus> rows;
    bool skills_found = false;
    OfficeBrowserStatus browser;
    std::string checked_at;
};

// The seven entries in their order, the preparation's entry only when it failed, and `ok`.
[[nodiscard]] OfficeEnvironmentCheck build_office_environment_check(OfficeEnvironmentFindings const& found);

// Runs every step in order, one after the other; never fails.
[[nodiscard]] boost::asio::awaitable<OfficeEnvironmentCheck>
office_environment_check(shell::AppHandle& app, PythonCapabilitySettings settings);

} // namespace tarvex::office_runtime
