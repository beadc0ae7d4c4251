#include "bug_report/submit/report_upload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "bug_report/diagnostics_log.hpp"
#include "bug_report/log_bundle.hpp"
#include "bug_report/redaction.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/crypto.hpp"
#include "core/http_async.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time_text.hpp"
#include "core/version.hpp"

namespace tarvex::bug_report {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view report_target = "tarvex::bug_report";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

asio::awaitable<ConnectivityProbeResult> probe_endpoint(Runtime& runtime, std::string url,
                                                        std::optional<std::string> token)
{
    auto const started = std::chrono::steady_clock::now();
    http::Request request;
    request.url = url;
    request.total_timeout = probe_timeout;
    request.max_body_bytes = 64 * 1024;
    if (token)
        request.headers.push_back("Authorization: Bearer " + *token);
    auto sending = http::send(runtime, std::move(request));
    auto sent = co_await std::move(sending);
    ConnectivityProbeResult probe{.endpoint = std::move(url)};
    probe.latency_ms = elapsed_ms(started);
    if (!sent) {
        probe.error = redact_text(format_app_error(sent.error()));
        co_return probe;
    }
    probe.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(sent->head_elapsed.count(), 0));
    probe.status_code = static_cast<std::uint16_t>(sent->status);
    probe.ok = sent->status >= 200 && sent->status <= 299;
    if (!probe.ok)
        probe.error = "HTTP " + http::status_line(sent->status);
    co_return probe;
}

// The answer's body as text, "读取失败" when it did not arrive whole.
std::string body_text(http::Exchange const& exchange)
{
    return exchange.body_error ? std::string("读取失败") : exchange.body;
}

asio::awaitable<Result<BugReportResponse>> upload(Runtime& runtime, std::string const& base,
                                                  std::optional<std::string> const& bearer, std::string body)
{
    http::Request request;
    request.method = "POST";
    request.url = base + "/bug-reports";
    request.total_timeout = upload_timeout;
    request.headers.push_back("Content-Type: application/json");
    if (bearer)
        request.headers.push_back("Authorization: Bearer " + *bearer);
    request.body = std::move(body);
    auto const started = std::chrono::steady_clock::now();
    auto sending = http::send(runtime, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(AppError::cloud_api("bug report 上传失败: " + format_app_error(sent.error())));
    log::info(report_target, "bug report 已提交到云端",
              {{"status", static_cast<std::int64_t>(sent->status)}, {"latency_ms", elapsed_ms(started)}});
    if (sent->status < 200 || sent->status > 299)
        co_return std::unexpected(AppError::cloud_api("bug report 接口返回 " + http::status_line(sent->status) + ": " +
                                                      redact_text(body_text(*sent))));
    if (sent->body_error)
        co_return std::unexpected(AppError::cloud_api("bug report 响应解析失败: " + format_app_error(*sent->body_error)));
    auto response = read_bug_report_response(sent->body);
    if (!response)
        co_return std::unexpected(AppError::cloud_api("bug report 响应解析失败: " + response.error()));
    co_return std::move(*response);
}

class RuntimeReportLauncher final : public AutomaticReportLauncher {
public:
    explicit RuntimeReportLauncher(Runtime& runtime) : runtime_(runtime) {}

    void launch(AutomaticReportRequest request) override
    {
        // The report's outcome is dropped by design (a failed automatic report must not log a
        // fault that would report itself); an exception ends the task the same way.
        asio::co_spawn(runtime_.io(), automatic_report_task(runtime_, std::move(request)),
                       [](std::exception_ptr) {});
    }

private:
    Runtime& runtime_;
};

} // namespace

json serialize_probe_result(ConnectivityProbeResult const& probe)
{
    return {{"endpoint", probe.endpoint},
            {"ok", probe.ok},
            {"status_code", value_or_null(probe.status_code)},
            {"latency_ms", probe.latency_ms},
            {"error", value_or_null(probe.error)}};
}

asio::awaitable<std::vector<ConnectivityProbeResult>>
run_connectivity_probes(Runtime& runtime, std::string base, std::optional<std::string> device_token)
{
    using namespace asio::experimental::awaitable_operators;
    std::vector<ConnectivityProbeResult> results;
    if (device_token) {
        auto [healthz, version, me] =
            co_await (probe_endpoint(runtime, base + "/healthz", std::nullopt) &&
                      probe_endpoint(runtime, base + "/version", std::nullopt) &&
                      probe_endpoint(runtime, base + "/me", device_token));
        results = {std::move(healthz), std::move(version), std::move(me)};
    } else {
        auto [healthz, version] = co_await (probe_endpoint(runtime, base + "/healthz", std::nullopt) &&
                                            probe_endpoint(runtime, base + "/version", std::nullopt));
        results = {std::move(healthz), std::move(version)};
    }
    co_return results;
}

std::string reduced_install_id(std::string_view prefix, std::string_view install_id)
{
    return std::string(prefix) + hex_lower(sha256(install_id)).substr(0, 24);
}

json build_report_body(BugReportSubmission const& submission, ReportInputs inputs)
{
    auto const& settings = inputs.settings;
    bool const manual = submission.manual;
    bool const system_mode = manual && submission.trigger_kind == system_report_trigger;
    bool const reduced_identity = !manual || system_mode;
    std::string const source = manual ? "manual" : "auto";
    auto page = submission.current_page ? submission.current_page : inputs.snapshot.current_page;

    std::optional<DesktopFault> fault;
    if (submission.fault && !submission.fault->details.is_null())
        fault = parse_desktop_fault(submission.fault->details);
    auto fault_text = [&](std::string DesktopFault::*member) {
        return fault ? json((*fault).*member) : json(nullptr);
    };

    auto events = std::move(inputs.snapshot.events);
    auto api_results = std::move(inputs.snapshot.api_results);
    if (!manual) {
        keep_structured_fault_events(events);
        api_results.clear();
        inputs.connectivity.clear();
    }

    auto auth_state = build_auth_state(settings);
    if (reduced_identity)
        auth_state.user_email = std::nullopt;

    json body = {
        {"install_id", system_mode ? reduced_install_id("system:", settings.install_id)
                       : !manual   ? reduced_install_id("auto:", settings.install_id)
                                   : settings.install_id},
        {"user_email", reduced_identity ? json(nullptr) : value_or_null(settings.user_email)},
        {"source", source},
        {"trigger_kind", submission.trigger_kind},
        {"incident_id", fault_text(&DesktopFault::incident_id)},
        {"error_code", fault_text(&DesktopFault::error_code)},
        {"operation", fault_text(&DesktopFault::operation)},
        {"source_kind", fault_text(&DesktopFault::source_kind)},
        {"title", value_or_null(submission.title)},
        {"description", value_or_null(submission.description)},
        {"current_page", value_or_null(page)},
        {"app_version", inputs.app_version},
        {"platform", platform_text},
        {"locale", submission.locale ? *submission.locale : settings.locale},
        {"server_base_url", manual ? json(settings.tarvex_proxy_url) : json(nullptr)},
    };

    json logs = json::array();
    for (auto const& event : events)
        logs.push_back(serialize_diagnostics_event(event));
    json api = json::array();
    for (auto const& record : api_results)
        api.push_back(api_result_to_json(record));
    json connectivity = json::array();
    for (auto const& probe : inputs.connectivity)
        connectivity.push_back(serialize_probe_result(probe));
    ReportObservability observability{new_uuid_v4(), source, submission.trigger_kind, page,
                                      rfc3339_utc_now(UtcDesignator::ZeroOffset)};

    body["diagnostics"] = {
        {"logs", std::move(logs)},
        {"api_results", std::move(api)},
        {"connectivity", std::move(connectivity)},
        {"auth_state", serialize_auth_state(auth_state)},
        {"settings_snapshot", manual ? serialize_settings_snapshot(build_settings_snapshot(settings)) : json(nullptr)},
        {"error_context", submission.fault ? serialize_structured_fault(*submission.fault) : json(nullptr)},
        {"selected_context",
         submission.selected_context ? serialize_selected_context(*submission.selected_context) : json(nullptr)},
        {"observability", serialize_report_observability(observability)},
        {"system_log_bundle", inputs.system_log_bundle.value_or(json(nullptr))},
    };
    return body;
}

asio::awaitable<Result<BugReportResponse>> submit_bug_report(Runtime& runtime, BugReportSubmission submission,
                                                             std::shared_ptr<BugReporter> reporter,
                                                             config::AppSettings settings)
{
    auto snapshot = reporter->snapshot();
    bool const system_mode = submission.manual && submission.trigger_kind == system_report_trigger;

    std::vector<ConnectivityProbeResult> connectivity;
    if (submission.manual) {
        auto probing = run_connectivity_probes(runtime, settings.tarvex_proxy_url, settings.device_token);
        connectivity = co_await std::move(probing);
    }
    std::optional<json> bundle;
    if (system_mode) {
        auto exported = export_diagnostics_bundle();
        if (!exported)
            co_return std::unexpected(AppError::other(exported.error().message()));
        bundle = serialize_diagnostics_log_bundle(*exported);
    }
    auto body = build_report_body(submission, {settings, std::move(snapshot), reporter->app_version(),
                                               std::move(connectivity), std::move(bundle)});
    // A reduced identity sends no bearer: the device token would name the installation.
    bool const reduced_identity = !submission.manual || system_mode;
    auto bearer = reduced_identity ? std::nullopt : settings.device_token;
    auto uploading = upload(runtime, settings.tarvex_proxy_url, bearer,
                            body.dump(-1, ' ', false, json::error_handler_t::replace));
    auto uploaded = co_await std::move(uploading);
    co_return uploaded;
}

asio::awaitable<void> automatic_report_task(Runtime& runtime, AutomaticReportRequest request)
{
    BugReportSubmission submission{
        .trigger_kind = std::move(request.trigger_kind),
        .title = std::move(request.title),
        .description = std::move(request.description),
        .current_page = std::move(request.current_page),
        .locale = std::nullopt,
        .fault = std::move(request.fault),
        .selected_context = std::nullopt,
        .manual = false,
    };
    // The task reads the settings once and lets the store go: the store must end with the
    // managed state, and an abandoned upload must not keep it.
    auto context = std::move(request.context);
    if (!context || !request.reporter)
        co_return;
    auto settings = context->read_app_settings();
    context.reset();
    auto submitting = submit_bug_report(runtime, std::move(submission), std::move(request.reporter), std::move(settings));
    (void)co_await std::move(submitting);
}

std::shared_ptr<AutomaticReportLauncher> make_runtime_report_launcher(Runtime& runtime)
{
    return std::make_shared<RuntimeReportLauncher>(runtime);
}

} // namespace tarvex::bug_report
