// User nodes end to end: the node commands through tarvex-invoke, and the script runner as the
// app ships it, one request line in, its answer as the last line out.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "e2e/user_node_manifest.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A local short name for user_node_manifest with the same defaults.
json manifest(std::string kind, std::string source, std::string description = "说明", std::string id = "n1")
{
    return user_node_manifest(std::move(kind), std::move(source), std::move(description), std::move(id));
}

TEST(UserNodesTest, ValidateUserNode)
{
    TempDir dir;
    auto const valid = "function compute(ctx){return ctx.input}";
    // Valid but for the one missing key, so the refusal can only be about created_at.
    auto incomplete = manifest("script", valid);
    incomplete.erase("created_at");
    auto run = invoke(dir.path() / "data", {
        command("validate_user_node", {{"manifest", manifest("script", "// eval\nfunction compute(){return 1}")}}),
        command("validate_user_node", {{"manifest", manifest("script", valid)}}),
        command("validate_user_node", {{"manifest", manifest("dsl", "title = \"x\"")}}),
        command("validate_user_node",
                {{"manifest", manifest("dsl", "[[rules]]\nid = \"r1\"\nname = \"r\"\nmatch_conditions = {conditions = []}\n"
                                              "priority = 1.5\naction_payload = {}")}}),
        command("validate_user_node", {{"manifest", manifest("script", valid, "  ")}}),
        command("validate_user_node", {{"manifest", incomplete}}),
        command("validate_user_node",
                {{"manifest", manifest("dsl", "[[rules]]\nid = \"r1\"\nname = \"r\"\nmatch_conditions = {conditions = []}\n"
                                              "action_payload = {}")}}),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 7u) << run.err;
    auto const& a = run.answers;
    // The word stands only in a comment, yet the script is refused: the check looks at the source
    // text and not at what would run.
    EXPECT_EQ(a[0], json({{"err", R"(安全沙箱违规: 脚本含禁用标识符: ["eval"])"}}));
    EXPECT_EQ(a[1], json::parse(R"({"ok":{"ok":true,"kind":"script","warnings":[]}})"));
    // The source is well-formed, so it gets past the parser and fails only because it holds no
    // rule.
    EXPECT_EQ(a[2], json({{"err", "非法输入: DSL 至少要有一条规则"}}));
    // value() falls back to an empty string when there is no err, so the checks fail with the
    // whole answer printed instead of throwing.
    auto const parse_error = a[3].value("err", std::string());
    EXPECT_TRUE(parse_error.starts_with("非法输入: DSL 解析失败: ")) << a[3];
    // The rule's fifth line is priority = 1.5, after the header, id, name and match_conditions.
    // The last source in the list is the same rule without that line and is accepted, so the
    // fraction is what is refused.
    EXPECT_NE(parse_error.find("line 5"), std::string::npos) << a[3];
    // A description of two spaces counts as empty.
    EXPECT_EQ(a[4], json({{"err", "非法输入: description 必须是大白话——给用户确认时展示"}}));
    auto const missing = a[5].value("err", std::string());
    // The error must name both the command and the missing key.
    EXPECT_NE(missing.find("validate_user_node"), std::string::npos) << a[5];
    EXPECT_NE(missing.find("created_at"), std::string::npos) << a[5];
    EXPECT_EQ(a[6], json::parse(R"({"ok":{"ok":true,"kind":"dsl","warnings":[]}})"));
}

TEST(UserNodesTest, RuleFilesNestedPastTheLimitAreRefusedAndTheProgramAnswersOn)
{
    auto repeated = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    // Ends inside the rule's table, so text added after it, such as match_conditions, belongs to
    // that rule.
    std::string const rule = "[[rules]]\nid = \"r1\"\nname = \"r\"\naction_payload = {}\n";
    // Deep enough that code recursing once per level could run out of stack; the refusal has to
    // come from counting the levels.
    std::size_t const levels = 100'000;
    // Each source nests in a different way, since a parser may handle each on its own path: a
    // dotted key in the rule, a dotted key at the top of the file, a dotted table header, inline
    // tables, and arrays.
    std::string const deep_sources[] = {
        rule + "match_conditions" + repeated(".a", levels) + " = 1",
        "a" + repeated(".a", levels) + " = 1\n" + rule + "match_conditions = {}",
        rule + "match_conditions = {}\n[rules.x" + repeated(".a", levels) + "]",
        rule + "match_conditions = " + repeated("{a = ", levels) + "1" + repeated("}", levels),
        rule + "match_conditions = " + repeated("[", levels) + repeated("]", levels),
    };
    std::vector<json> commands;
    for (auto const& source : deep_sources)
        commands.push_back(command("validate_user_node", {{"manifest", manifest("dsl", source)}}));
    // Saving must refuse what validating refuses.
    commands.push_back(command("save_user_node", {{"manifest", manifest("dsl", deep_sources[0])}}));
    // The deepest rule file a rule may be: its conditions 125 tables below the rule.
    commands.push_back(command("save_user_node",
                               {{"manifest", manifest("dsl", rule + "match_conditions" + repeated(".a", 125) + " = 1")}}));
    commands.push_back(command("list_user_nodes"));

    TempDir dir;
    // One process takes all the commands, so the later answers prove that it survived the
    // refusals.
    auto run = invoke(dir.path() / "data", commands);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), commands.size()) << run.err;
    // The five validations and the refused save, answers 0 to 5.
    for (std::size_t i = 0; i < std::size(deep_sources) + 1; ++i) {
        auto const refused = run.answers[i].value("err", std::string());
        // The failure message is cut to 300 characters, because an answer might repeat the very
        // long source.
        EXPECT_TRUE(refused.starts_with("非法输入: DSL 解析失败: tables and arrays nested deeper than 128 levels at line "))
            << i << ": " << run.answers[i].dump().substr(0, 300);
    }
    // The 125 dotted parts make 125 tables, match_conditions and 124 of the a's, with the last a
    // holding the 1. Adding the file's root table, the rules array and the rule itself gives 128,
    // just within the limit.
    EXPECT_EQ(run.answers[6], json({{"ok", nullptr}}));
    auto const listed = run.answers[7].value("ok", json());
    // Both saves used the id n1, so the accepted one also shows that the refused one had stored
    // nothing.
    ASSERT_EQ(listed.size(), 1u) << run.answers[7];
    EXPECT_EQ(listed[0].value("id", ""), "n1");
}

TEST(UserNodesTest, ScriptRunnerAnswersOneLine)
{
    // The runner is looked for beside the main program.
    auto const runner = tarvex_binary().parent_path() / "tarvex-script-runner";
    ASSERT_TRUE(std::filesystem::exists(runner)) << runner;
    // dump() escapes newlines within the source, so the request is one line whatever the script
    // looks like; the "\n" ends it.
    auto request = [](std::string source, int fuel_ms) {
        return json{{"fuel_ms", fuel_ms}, {"input", nullptr}, {"memory_mb", 32}, {"source", std::move(source)}}.dump() + "\n";
    };
    // fuel_ms comes last and has a default, so that a case can leave it out.
    struct Case {
        std::string source;
        json answer;
        int fuel_ms = 100;
    };
    // The decimal cases expect strings: 0.1 + 0.2 is exactly "0.3", where floating point would be
    // off, and a third is cut at 28 digits. A function's constructor is Function, which would turn
    // text into code, so that route has to be closed as well. The array holds 110 strings of
    // 100000 characters, 11 million in all, over the 10 MB limit.
    Case const cases[] = {
        {"function compute(){for(;;){}}", json::parse(R"({"error":{"kind":"timeout","message":"脚本超过 100ms fuel 限额"}})")},
        {"function compute(ctx){return {b:1,a:ctx.decimal.add(\"0.1\",\"0.2\")}}", json::parse(R"({"value":{"a":"0.3","b":1}})")},
        {"function compute(ctx){return ctx.decimal.div(\"1\",\"3\")}", json::parse(R"({"value":"0.3333333333333333333333333333"})")},
        {"function compute(){return (function(){}).constructor(\"return 1\")()}",
         json::parse(R"({"error":{"kind":"securityViolation","message":"QuickJS 错误: sandbox: code generation from strings disabled"}})")},
        // 11 MB to build and convert: tens of ms at rest, past 100 ms on a busy machine.
        {"function compute(){let s=\"x\".repeat(1e5),a=[];for(let i=0;i<110;i++)a.push(s);return a}",
         json::parse(R"({"error":{"kind":"securityViolation","message":"QuickJS 错误: 输出超过 10MB 限额"}})"), 5000},
        {"function compute(ctx){return ctx.decimal.mul(\"79228162514264337593543950335\",\"10\")}",
         json::parse(R"({"error":{"kind":"other","message":"QuickJS 错误: Error converting from js 'string' into type 'Decimal': 无效 Decimal: Number exceeds maximum value that can be represented."}})")},
    };
    for (auto const& c : cases) {
        auto const start = Clock::now();
        // The time limit stops a runner that does not end by itself, so a runaway case fails
        // instead of blocking the suite.
        auto result = run_process(runner, {.input = request(c.source, c.fuel_ms), .time_limit = std::chrono::seconds(10)});
        auto const took = Clock::now() - start;
        EXPECT_EQ(result.exit_code, 0) << c.source;
        std::istringstream lines(result.out);
        std::string line, last;
        // Only the last line is the answer; whatever is printed before it is passed over.
        while (std::getline(lines, line))
            last = line;
        // With exceptions off, text that is not JSON becomes a discarded value. It equals no
        // expected answer, so the case fails under its own source and the next cases still run.
        EXPECT_EQ(json::parse(last, nullptr, false), c.answer) << c.source;
        // Started and ended by its fuel of 100 ms, where a runaway script runs until it is killed.
        EXPECT_LT(took, test::time_net(std::chrono::seconds(5))) << c.source;
    }
}


// The answer's ok value, or a failure that names the whole answer.
json ok_of(json const& answer)
{
    // EXPECT is used because the function returns a value. After a failure the caller gets a null
    // json: its size is 0, and calling value() on it throws, so the test does not go on as if
    // nothing had happened.
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json());
}

// Follows two nodes through four runs on one data directory. Each run needs what the run before it
// stored, and some commands need a hash that an earlier answer gave, so neither the runs nor the
// commands in them can be reordered freely.
TEST(UserNodesTest, NodesAreSavedConfirmedRunAndReviewed)
{
    TempDir dir;
    auto const data = dir.path() / "data";
    auto const database = data / "tarvex.db";
    auto const sum_source = "function compute(ctx){return {b:1,a:ctx.decimal.add(\"0.1\",\"0.2\")}}";
    // The pattern can never match because of the final b, and a run of n a's can be split into
    // groups in 2^(n-1) ways, 2^39 for these 40. All that time goes by inside one call of test(),
    // so the time limit has to reach into the regular expression engine and not just the script's
    // own loops.
    auto const slow_source = "function compute(){return /(a+)+$/.test(\"a\".repeat(40)+\"b\")}";
    // Matches an amount strictly above 100.
    auto const rule_source = "[[rules]]\nid = \"r1\"\nname = \"big\"\nmatch_conditions = {conditions = [{field = "
                             "\"amount\", op = \"gt\", value = 100}]}\naction_payload = {route = \"manual\"}";

    // The node is used too early on purpose: saved twice without leave to overwrite, then run and
    // enabled before it is confirmed, and finally confirmed with a hash that is not its own.
    auto first = invoke(data, {
        command("save_user_node", {{"manifest", manifest("script", sum_source)}}),
        command("save_user_node", {{"manifest", manifest("script", sum_source)}}),
        command("execute_user_node", {{"nodeId", "n1"}, {"input", json::object()}}),
        command("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", true}}),
        command("list_user_nodes"),
        command("confirm_user_node", {{"nodeId", "n1"}, {"contentSha256", "00"}}),
    });
    ASSERT_EQ(first.answers.size(), 6u) << first.err;
    EXPECT_EQ(first.answers[0], json({{"ok", nullptr}}));
    EXPECT_EQ(first.answers[1], json({{"err", "节点 ID 已存在；如果你要覆盖保存，请显式确认"}}));
    EXPECT_EQ(first.answers[2], json({{"err", "请先确认节点，再执行"}}));
    EXPECT_EQ(first.answers[3], json({{"err", "请先确认节点，再启用"}}));
    auto const listed = ok_of(first.answers[4]);
    ASSERT_EQ(listed.size(), 1u);
    // The manifest has 13 keys; the listing adds what the program keeps about the node.
    EXPECT_EQ(listed[0].size(), 30u);
    EXPECT_EQ(listed[0].value("maturity", ""), "experimental");
    // Confirming with this hash ties the consent to the content that was listed. It is 64 hex
    // digits long, the length of a SHA-256.
    auto const hash = listed[0].value("content_sha256", "");
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(first.answers[5], json({{"err", "节点内容已变更，请重新查看后再确认"}}));

    auto second = invoke(data, {
        command("confirm_user_node", {{"nodeId", "n1"}, {"contentSha256", hash}}),
        command("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", true}}),
        command("execute_user_node", {{"nodeId", "n1"}, {"input", json::object()}}),
        command("save_user_node", {{"manifest", manifest("script", slow_source)}, {"allowOverwrite", true}}),
        command("list_user_nodes"),
    });
    ASSERT_EQ(second.answers.size(), 5u) << second.err;
    EXPECT_EQ(second.answers[0], json({{"ok", nullptr}}));
    EXPECT_EQ(second.answers[1], json({{"ok", nullptr}}));
    auto const result = ok_of(second.answers[2]);
    auto const audit_id = result.value("audit_id", "");
    auto const review_id = result.value("review_id", "");
    // The two ids differ from run to run, so they are taken from the answer and put into the
    // expected text. The rest is compared as a whole, which also catches extra or missing fields.
    EXPECT_EQ(result, json::parse(R"({"node_id":"n1","audit_id":")" + audit_id + R"(","review_id":")" + review_id +
                                  R"(","executor":"quickjs","status":"pending_review","output":{"a":"0.3","b":1}})"));
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM script_audit WHERE id = '" + audit_id +
                                       "' AND routed_to = 'review_queue' AND fuel_used = 2 AND error IS NULL"),
              1);
    // Compares the stored text exactly: compact, with a before b although the script returns b
    // first.
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM script_review_queue WHERE id = '" + review_id +
                                       "' AND status = 'pending' AND output_data = '{\"a\":\"0.3\",\"b\":1}'"),
              1);
    // The attempt before the confirmation was refused and must not count as an execution.
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM audit_log WHERE action = 'script_node_executed'"), 1);
    EXPECT_EQ(second.answers[3], json({{"ok", nullptr}}));
    auto const overwritten = ok_of(second.answers[4]);
    ASSERT_EQ(overwritten.size(), 1u);
    // Overwriting keeps the node's history but leaves it neither confirmed nor enabled, so the new
    // source cannot run on the consent given to the old one. The fallbacks -1 and true are wrong
    // on purpose: a missing key fails the check.
    EXPECT_EQ(overwritten[0].value("execution_count", -1), 1);
    EXPECT_EQ(overwritten[0].value("confirmed_by_user", true), false);
    EXPECT_EQ(overwritten[0].value("enabled", true), false);
    auto const slow_hash = overwritten[0].value("content_sha256", "");

    auto const start = std::chrono::steady_clock::now();
    // The new source has a new hash, so confirming and enabling are done again. The second node is
    // confirmed without a hash, which may be left out. Its amounts lie on either side of the
    // rule's 100.
    auto third = invoke(data, {
        command("confirm_user_node", {{"nodeId", "n1"}, {"contentSha256", slow_hash}}),
        command("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", true}}),
        command("execute_user_node", {{"nodeId", "n1"}, {"input", json::object()}}),
        command("list_user_nodes"),
        command("save_user_node", {{"manifest", manifest("dsl", rule_source, "说明", "n2")}}),
        command("confirm_user_node", {{"nodeId", "n2"}}),
        command("set_user_node_enabled", {{"nodeId", "n2"}, {"enabled", true}}),
        command("execute_user_node", {{"nodeId", "n2"}, {"input", {{"amount", 50}}}}),
        command("execute_user_node", {{"nodeId", "n2"}, {"input", {{"amount", 150}}}}),
    });
    ASSERT_EQ(third.answers.size(), 9u) << third.err;
    EXPECT_EQ(third.answers[2], json({{"err", "超时: 脚本超过 100ms fuel 限额"}}));
    // Bounds the whole run of nine commands, so a script that outlives its limit is noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::time_net(std::chrono::seconds(20)));
    // A run that timed out is also queued for review, with its error in place of an output.
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM script_review_queue WHERE output_data = "
                                   "'{\"error\":\"超时: 脚本超过 100ms fuel 限额\",\"kind\":\"execution_failed\"}'"),
              1);
    // The audit row of the timeout carries a duration of 0, not the time that was spent.
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM script_audit WHERE error = '超时: 脚本超过 100ms fuel 限额' "
                                   "AND duration_ms = 0"),
              1);
    EXPECT_TRUE(third.answers[3].contains("ok"));
    auto const miss = ok_of(third.answers[7]);
    EXPECT_EQ(miss.value("executor", ""), "dsl_rule_engine");
    // 50 is not above 100. That no rule matched is a result with a reason, not an error.
    EXPECT_EQ(miss.value("output", json()), json::parse(R"({"matched":false,"matches":[],"reason":"no_rule_matched"})"));
    // On a match the output is the rule's action_payload itself.
    EXPECT_EQ(ok_of(third.answers[8]).value("output", json()), json::parse(R"({"route":"manual"})"));

    // The order counts here too: n1 is marked broken before it is run, and n2 is promoted before
    // the demotion is tried. The list comes after both, so it shows what they left.
    auto fourth = invoke(data, {
        command("mark_node_broken", {{"nodeId", "n1"}, {"reason", "bad"}}),
        command("execute_user_node", {{"nodeId", "n1"}, {"input", json::object()}}),
        command("deprecate_node", {{"nodeId", "nope"}}),
        command("handle_promotion_decision", {{"nodeId", "nope"}, {"decision", "declined"}}),
        command("handle_promotion_decision", {{"nodeId", "n2"}, {"decision", "accepted"}}),
        command("demote_node", {{"nodeId", "n2"}, {"targetMaturity", "production"}, {"reason", ""}}),
        command("list_user_nodes"),
        command("review_get_data"),
        command("list_script_review_history", {{"nodeId", "n1"}, {"limit", 1}}),
        command("overview_get_stats"),
        command("adapter_get_detail", {{"adapterId", "x"}}),
        command("adapter_list"),
        command("handle_promotion_decision", {{"nodeId", "n2"}, {"decision", "Accepted"}}),
        command("list_script_review_history", {{"nodeId", "n1"}, {"limit", -1}}),
        command("capability_node_get", {{"capabilityId", "create_rule"}}),
    });
    ASSERT_EQ(fourth.answers.size(), 15u) << fourth.err;
    auto const& a = fourth.answers;
    EXPECT_EQ(a[0], json({{"ok", nullptr}}));
    EXPECT_EQ(a[1], json({{"err", "节点已标记为失效，不能执行"}}));
    EXPECT_TRUE(a[2].value("err", "").starts_with("存储错误: ")) << a[2];
    // The deprecation of an unknown node fails and leaves no trace, neither a lifecycle event nor
    // an audit entry.
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM node_lifecycle_events WHERE event_type = 'deprecated'"), 0);
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM audit_log WHERE detail LIKE '%nope%'"), 0);
    EXPECT_EQ(a[3], json({{"err", "节点 nope 不存在"}}));
    EXPECT_EQ(a[4], json({{"ok", nullptr}}));
    // The target lies above the node's own level, and the demotion is refused with this message.
    EXPECT_NE(a[5].value("err", "").find("production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）"),
              std::string::npos)
        << a[5];
    // Stays null when n2 is not listed, and value() on null then throws.
    json n2;
    for (auto const& node : ok_of(a[6]))
        if (node.value("id", "") == "n2")
            n2 = node;
    // One accepted promotion moves the node up one level, from experimental to beta; the refused
    // demotion has not changed it.
    EXPECT_EQ(n2.value("maturity", ""), "beta");
    EXPECT_EQ(n2.value("promoted_from", ""), "experimental");
    EXPECT_EQ(count_rows(database, "SELECT count(*) FROM node_lifecycle_events WHERE node_id = 'n2' AND "
                                   "event_type = 'promoted' AND from_maturity = 'experimental' AND to_maturity = 'beta'"),
              1);
    auto const inbox = ok_of(a[7]);
    EXPECT_EQ(inbox.value("columns", json()).size(), 7u);
    // Looks only at the items of n1: a script node is listed as type LLM with high risk.
    for (auto const& item : inbox.value("items", json::array()))
        if (item.value("node", "") == "n1") {
            EXPECT_EQ(item.value("type", ""), "LLM");
            EXPECT_EQ(item.value("risk", ""), "high");
        }
    // n1 has put two rows into the review queue by now, its sum and its timeout, and the limit of
    // 1 gives back one.
    EXPECT_EQ(ok_of(a[8]).size(), 1u);
    auto const stats = ok_of(a[9]);
    EXPECT_EQ(stats.value("totalProcessed", -1), 0);
    // Checks the type because nlohmann treats 0 and 0.0 as equal, so comparing the value would not
    // notice an integer.
    EXPECT_TRUE(stats.value("ruleHitRate", json()).is_number_float());
    EXPECT_EQ(stats.value("cashSpark", json()), json::parse("[0,0,0,0,0,0,0]"));
    EXPECT_EQ(a[10], json({{"err", "适配器 x 不存在"}}));
    EXPECT_EQ(a[11], json({{"ok", json::array()}}));
    // The decision is matched by exact case: "accepted" went through above, "Accepted" does not.
    EXPECT_TRUE(a[12].contains("err")) << a[12];
    // A negative limit is refused and not taken to mean no limit.
    EXPECT_TRUE(a[13].contains("err")) << a[13];
    auto const capability = ok_of(a[14]);
    EXPECT_EQ(capability.value("source", json()), json::parse(R"({"category":"builtin","providerId":"tarvex.builtins"})"))
        << capability;

    // The node tools register around ask_user, in their documented order.
    std::vector<std::string> tools;
    std::ifstream log(data / "logs" / "tarvex-diagnostics.log");
    std::string line;
    while (std::getline(log, line)) {
        // A line that is not JSON gives a discarded value, which is no object and is skipped.
        auto event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("fields", json::object()).value("message", "") == "工具已注册")
            tools.push_back(event["fields"].value("tool", ""));
    }
    std::vector<std::string> const order = {"list_nodes", "ask_user", "create_rule", "internet_search"};
    // Each start logs its registrations again, so only the first four entries are compared. min()
    // keeps the range inside the vector when fewer were logged, and the comparison then fails in
    // the ordinary way.
    std::vector<std::string> first_start(tools.begin(), tools.begin() + std::min<std::size_t>(tools.size(), 4));
    EXPECT_EQ(first_start, order);
}

} // namespace
} // namespace tarvex::testing
