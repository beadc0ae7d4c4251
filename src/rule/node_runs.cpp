#include "rule/node_runs.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "rule/dsl_rules.hpp"
#include "rule/evaluator.hpp"
#include "rule/node_validation.hpp"
#include "rule/promotion.hpp"
#include "scripts/script_review.hpp"
#include "storage/core_writes.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

UtcTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Whether the node is still in force: not marked invalid, not deprecated, not expired. The
// columns are read beside the node; a node that changed in between is caught on the next run.
struct NodeStanding {
    std::string compliance_status;
    std::optional<std::string> deprecated_at;
    std::optional<std::string> expires_at;
};

Result<NodeStanding> read_standing(storage::Connection& connection, std::string const& node_id)
{
    std::vector<json> const params{node_id};
    auto row = TRY(connection.query_row(
        "SELECT compliance_status, deprecated_at, expires_at FROM user_nodes WHERE id = ?", params));
    if (!row)
        return NodeStanding{};
    return NodeStanding{TRY(row->text("compliance_status")), TRY(row->optional_text("deprecated_at")),
                        TRY(row->optional_text("expires_at"))};
}

std::optional<AppError> standing_refusal(NodeStanding const& standing, UtcTime now)
{
    if (standing.compliance_status == compliance_status_text(ComplianceStatus::Invalid))
        return AppError::other("节点已标记为失效，不能执行");
    if (standing.deprecated_at)
        return AppError::other("节点已弃用，不能执行");
    if (standing.expires_at) {
        auto expires = parse_rfc3339_utc(*standing.expires_at);
        if (!expires)
            expires = parse_sqlite_datetime_utc(*standing.expires_at);
        if (expires && *expires <= now)
            return AppError::other("节点已过期，不能执行");
    }
    return std::nullopt;
}

// The run as kept: its audit row and its pending review row, in one job.
asio::awaitable<Result<std::pair<std::string, std::string>>>
record_run(storage::StorageEngine const& storage, std::string node_id, std::string input_hash,
           scripts::ScriptRunOutcome const& report, std::optional<std::string> error)
{
    scripts::RecordScriptRun run{.audit_id = new_uuid_v4(),
                                 .review_id = new_uuid_v4(),
                                 .node_id = std::move(node_id),
                                 .input_hash = std::move(input_hash),
                                 .duration_ms = report.duration_ms,
                                 .fuel_used = report.fuel_used,
                                 .mem_peak_kb = report.mem_peak_kb,
                                 .output_hash = report.output_hash,
                                 .output_data = write_canonical_json(report.output),
                                 .error = std::move(error)};
    auto ids = std::pair{run.audit_id, run.review_id};
    auto const writer = storage.writer();
    auto recorded = co_await writer.submit(std::move(run));
    if (!recorded)
        co_return std::unexpected(std::move(recorded).error());
    co_return ids;
}

} // namespace

std::string hash_json_value(json const& value) { return hex_lower(sha256(write_canonical_json(value))); }

scripts::ScriptRunOutcome failed_execution_report(std::string input_hash, std::string error_text)
{
    scripts::ScriptRunOutcome report;
    report.input_hash = std::move(input_hash);
    report.output = json{{"error", std::move(error_text)}, {"kind", "execution_failed"}};
    report.output_hash = hash_json_value(report.output);
    return report;
}

asio::awaitable<Result<scripts::ScriptRunOutcome>>
run_quickjs_script_node(scripts::QuickJsExecutor const& executor, UserNodeManifest const& node, json input,
                        scripts::ScriptLimits limits)
{
    if (node.kind != UserNodeKind::Script)
        co_return std::unexpected(AppError::invalid_input("QuickJsExecutor 只跑 Script kind；DSL 走 rule engine"));
    if (auto failed = validate_user_node_manifest(node))
        co_return std::unexpected(AppError::invalid_input(std::move(*failed)));
    auto ran = co_await executor.run_quickjs_script(node.source, std::move(input), limits);
    co_return ran;
}

asio::awaitable<Result<scripts::ScriptRunOutcome>> run_dsl_node(UserNodeManifest const& node, json input,
                                                                 std::uint64_t max_payload_mb)
{
    auto const start = Clock::now();
    auto const payload = write_canonical_json(input);
    if (payload.size() > max_payload_mb * 1024 * 1024)
        co_return std::unexpected(
            AppError::invalid_input("payload 超过 " + std::to_string(max_payload_mb) + "MB 限额"));
    auto parsed = parse_dsl_rules(node);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());
    auto const rules = std::move(*parsed);
    RuleContext const context{.payload = std::move(input),
                              .node_id = node.id,
                              .source_type = "user_node",
                              .invoked_at = rfc3339_utc_now(UtcDesignator::ZeroOffset)};
    auto matched = co_await evaluate_dsl_rules(dsl_min_confidence, rules, context);
    if (!matched)
        co_return std::unexpected(std::move(matched).error());
    scripts::ScriptRunOutcome report;
    report.input_hash = hex_lower(sha256(payload));
    report.output = matched->empty()
                        ? json{{"matched", false}, {"matches", json::array()}, {"reason", "no_rule_matched"}}
                        : matched->front().action_payload;
    report.output_hash = hash_json_value(report.output);
    report.logs.push_back("dsl rule engine");
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return report;
}

asio::awaitable<Result<NodeExecutionResult>> execute_user_node(storage::StorageEngine const& storage,
                                                               scripts::QuickJsExecutor const& executor,
                                                               std::string node_id, json input)
{
    auto loaded = co_await load_user_node(storage, node_id);
    if (!loaded)
        co_return std::unexpected(AppError::other(loaded.error().message())); // shown by its bare text, as always
    if (!*loaded)
        co_return std::unexpected(AppError::other("节点 " + node_id + " 不存在"));
    auto const node = std::move(**loaded);
    auto const input_hash = hash_json_value(input);
    auto valid = validate_user_node_by_kind(node);
    if (!valid)
        co_return std::unexpected(std::move(valid).error());
    if (!node.confirmed_by_user)
        co_return std::unexpected(AppError::other("请先确认节点，再执行"));
    if (!node.enabled)
        co_return std::unexpected(AppError::other("请先启用节点，再执行"));
    std::function<Result<NodeStanding>(storage::Connection&)> standing_query = [&node_id](storage::Connection& c) {
        return read_standing(c, node_id);
    };
    auto standing = co_await storage.read<NodeStanding>(std::move(standing_query));
    if (!standing)
        co_return std::unexpected(std::move(standing).error());
    if (auto refused = standing_refusal(*standing, now_utc()))
        co_return std::unexpected(std::move(*refused));

    scripts::ScriptLimits const limits{.fuel_ms = 100, .memory_mb = 32, .max_payload_mb = 10};
    Result<scripts::ScriptRunOutcome> ran = std::unexpected(AppError::internal("node not run"));
    std::string executor_name;
    if (node.kind == UserNodeKind::Script) {
        executor_name = scripts::script_executor_name;
        ran = co_await run_quickjs_script_node(executor, node, input, limits);
    } else {
        executor_name = dsl_executor_name;
        ran = co_await run_dsl_node(node, input, limits.max_payload_mb);
    }

    if (!ran) {
        // A failed run is kept like any other, its error waiting for review; what the user sees
        // is the run's own error, whatever happens to the bookkeeping.
        auto const error_text = format_app_error(ran.error());
        auto counted = co_await evaluate_maturity_promotion(storage, node_id, std::nullopt);
        (void)counted;
        auto const report = failed_execution_report(input_hash, error_text);
        auto kept = co_await record_run(storage, node_id, input_hash, report, error_text);
        (void)kept;
        co_return std::unexpected(std::move(ran).error());
    }

    auto kept = co_await record_run(storage, node_id, input_hash, *ran, std::nullopt);
    if (!kept)
        co_return std::unexpected(std::move(kept).error());
    auto promoted = co_await evaluate_maturity_promotion(storage, node_id, ran->output);
    if (!promoted)
        co_return std::unexpected(std::move(promoted).error());
    json detail{{"audit_id", kept->first}, {"executor", executor_name}, {"node_id", node_id}, {"review_id", kept->second}};
    storage::InsertAuditLog executed{"script_node_executed", std::move(detail)};
    auto const writer = storage.writer();
    auto audited = co_await writer.submit(std::move(executed));
    if (!audited)
        co_return std::unexpected(std::move(audited).error());
    co_return NodeExecutionResult{.node_id = node_id,
                                  .audit_id = kept->first,
                                  .review_id = kept->second,
                                  .executor = executor_name,
                                  .output = std::move(ran->output)};
}

} // namespace tarvex::rule
