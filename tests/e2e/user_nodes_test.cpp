// User nodes end to end: validate_user_node through tarvex-invoke, and the script runner as the
// app ships it, one request line in, its answer as the last line out.

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json manifest(std::string kind, std::string source, std::string description = "说明")
{
    return json{{"id", "n1"},
                {"name", "n"},
                {"version", "0.1.0"},
                {"kind", std::move(kind)},
                {"source", std::move(source)},
                {"inputs_schema", json::object()},
                {"outputs_schema", json::object()},
                {"description", std::move(description)},
                {"generated_by", "m 2026-12-17T00:00:00Z"},
                {"confirmed_by_user", false},
                {"enabled", false},
                {"created_at", "2026-12-17T00:00:00Z"},
                {"updated_at", "2026-12-17T00:00:00Z"}};
}

TEST(UserNodesTest, ValidateUserNode)
{
    TempDir dir;
    auto const valid = "function compute(ctx){return ctx.input}";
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
    EXPECT_EQ(a[0], json({{"err", R"(安全沙箱违规: 脚本含禁用标识符: ["eval"])"}}));
    EXPECT_EQ(a[1], json::parse(R"({"ok":{"ok":true,"kind":"script","warnings":[]}})"));
    EXPECT_EQ(a[2], json({{"err", "非法输入: DSL 至少要有一条规则"}}));
    auto const parse_error = a[3].value("err", std::string());
    EXPECT_TRUE(parse_error.starts_with("非法输入: DSL 解析失败: ")) << a[3];
    EXPECT_NE(parse_error.find("line 5"), std::string::npos) << a[3];
    EXPECT_EQ(a[4], json({{"err", "非法输入: description 必须是大白话——给用户确认时展示"}}));
    auto const missing = a[5].value("err", std::string());
    EXPECT_NE(missing.find("validate_user_node"), std::string::npos) << a[5];
    EXPECT_NE(missing.find("created_at"), std::string::npos) << a[5];
    EXPECT_EQ(a[6], json::parse(R"({"ok":{"ok":true,"kind":"dsl","warnings":[]}})"));
}

TEST(UserNodesTest, ScriptRunnerAnswersOneLine)
{
    auto const runner = tarvex_binary().parent_path() / "tarvex-script-runner";
    ASSERT_TRUE(std::filesystem::exists(runner)) << runner;
    auto request = [](std::string source) {
        return json{{"fuel_ms", 100}, {"input", nullptr}, {"memory_mb", 32}, {"source", std::move(source)}}.dump() + "\n";
    };
    struct Case {
        std::string source;
        json answer;
    };
    Case const cases[] = {
        {"function compute(){for(;;){}}", json::parse(R"({"error":{"kind":"timeout","message":"脚本超过 100ms fuel 限额"}})")},
        {"function compute(ctx){return {b:1,a:ctx.decimal.add(\"0.1\",\"0.2\")}}", json::parse(R"({"value":{"a":"0.3","b":1}})")},
        {"function compute(ctx){return ctx.decimal.div(\"1\",\"3\")}", json::parse(R"({"value":"0.3333333333333333333333333333"})")},
        {"function compute(){return (function(){}).constructor(\"return 1\")()}",
         json::parse(R"({"error":{"kind":"securityViolation","message":"QuickJS 错误: sandbox: code generation from strings disabled"}})")},
        {"function compute(){let s=\"x\".repeat(1e5),a=[];for(let i=0;i<110;i++)a.push(s);return a}",
         json::parse(R"({"error":{"kind":"securityViolation","message":"QuickJS 错误: 输出超过 10MB 限额"}})")},
        {"function compute(ctx){return ctx.decimal.mul(\"79228162514264337593543950335\",\"10\")}",
         json::parse(R"({"error":{"kind":"other","message":"QuickJS 错误: Error converting from js 'string' into type 'Decimal': 无效 Decimal: Number exceeds maximum value that can be represented."}})")},
    };
    for (auto const& c : cases) {
        auto const start = Clock::now();
        auto result = run_process(runner, {.input = request(c.source), .time_limit = std::chrono::seconds(10)});
        auto const took = Clock::now() - start;
        EXPECT_EQ(result.exit_code, 0) << c.source;
        std::istringstream lines(result.out);
        std::string line, last;
        while (std::getline(lines, line))
            last = line;
        EXPECT_EQ(json::parse(last, nullptr, false), c.answer) << c.source;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.source;
    }
}

} // namespace
} // namespace tarvex::testing
