#pragma once
// Report assembly and upload: one submission becomes one report body (sections in key order),
// posted to the cloud's "/bug-reports". A manual report probes the cloud first; a system report
// carries the diagnostics log bundle; automatic and system reports carry a reduced identity (a
// hashed installation id, no e-mail, no Authorization header).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bug_report/bug_reporter.hpp"
#include "bug_report/submit/report_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::config {
struct AppSettings;
}

namespace tarvex::bug_report {

inline constexpr std::chrono::milliseconds probe_timeout{2'000};
inline constexpr std::chrono::milliseconds upload_timeout{10'000};

struct ConnectivityProbeResult {
    std::string endpoint;
    bool ok = false;
    std::optional<std::uint16_t> status_code;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> error;
};

[[nodiscard]] nlohmann::json serialize_probe_result(ConnectivityProbeResult const& probe);

// GET base + "/healthz", "/version" and, with a device token, "/me" side by side.
[[nodiscard]] boost::asio::awaitable<std::vector<ConnectivityProbeResult>>
run_connectivity_probes(Runtime& runtime, std::string base, std::optional<std::string> device_token);

// "auto:" or "system:" followed by the first 24 hexadecimal digits of the id's SHA-256.
[[nodiscard]] std::string reduced_install_id(std::string_view prefix, std::string_view install_id);

// The report body of a submission (probes and bundle already made).
struct ReportInputs {
    config::AppSettings const& settings;
    BugReporterSnapshot snapshot;
    std::string app_version;
    std::vector<ConnectivityProbeResult> connectivity;
    std::optional<nlohmann::json> system_log_bundle;
};
[[nodiscard]] nlohmann::json build_report_body(BugReportSubmission const& submission, ReportInputs inputs);

// Assembles and uploads one report from the settings snapshot the caller took.
[[nodiscard]] boost::asio::awaitable<Result<BugReportResponse>>
submit_bug_report(Runtime& runtime, BugReportSubmission submission, std::shared_ptr<BugReporter> reporter,
                  config::AppSettings settings);

// One automatic report: the submission made from the request, its outcome dropped.
[[nodiscard]] boost::asio::awaitable<void> automatic_report_task(Runtime& runtime, AutomaticReportRequest request);

// Spawns each automatic report on the shared runtime and never waits for it.
[[nodiscard]] std::shared_ptr<AutomaticReportLauncher> make_runtime_report_launcher(Runtime& runtime);

} // namespace tarvex::bug_report
