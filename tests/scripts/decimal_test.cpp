// Exact decimals for user scripts: reading, the text form and the four operations, plus the
// argument checks of the script-facing functions (through the engine, in this process).

#include <gtest/gtest.h>

#include "scripts/decimal.hpp"
#include "scripts/script_engine.hpp"

namespace tarvex::testing {
namespace {

using namespace tarvex::scripts;
using nlohmann::json;

std::string read_back(std::string_view text)
{
    auto value = parse_decimal_text(text);
    return value ? decimal_to_text(*value) : "!" + value.error();
}

TEST(DecimalTest, ReadsPlainAndScientificTexts)
{
    struct Case {
        std::string_view text;
        std::string_view expected; // "!" + reason for a failure
    };
    Case const cases[] = {
        {"1.50", "1.50"},
        {".5", "0.5"},
        {"-0.00", "0.00"},
        {"+1_000.50", "1000.50"},
        {"1e3", "1000"},
        {"1.50e1", "15.0"},
        {"1.50e3", "1500.00"},
        {"2E-4", "0.0002"},
        {"0.12345678901234567890123456789", "0.1234567890123456789012345679"},
        {"0.12345678901234567890123456784", "0.1234567890123456789012345678"},
        {"79228162514264337593543950335", "79228162514264337593543950335"},
        {"7922816251426433759354395033.55", "7922816251426433759354395034"},
        // A scientific cut to 28 places rounds on the first dropped digit, like plain notation.
        {"1.5e-28", "0.0000000000000000000000000002"},
        {"1.4e-28", "0.0000000000000000000000000001"},
        {"", "!Invalid decimal: empty"},
        {" 1", "!Invalid decimal: unknown character"},
        {"-", "!Invalid decimal: no digits found"},
        {".", "!Invalid decimal: no digits found"},
        {"1.2.3", "!Invalid decimal: two decimal points"},
        {"_1", "!Invalid decimal: must start lead with a number"},
        {"-_1", "!Invalid decimal: must start lead with a number"},
        {"79228162514264337593543950336", "!Invalid decimal: overflow from too many digits"},
        {"79228162514264337593543950335.5", "!Invalid decimal: overflow from mantissa after rounding"},
        {"1e", "!Failed to parse"},
        {"1e+x", "!Failed to parse"},
        {"1e29", "!Scale exceeds the maximum precision allowed: 29 > 28"},
        {"1e-29", "!Scale exceeds the maximum precision allowed: 29 > 28"},
        {"79228162514264337593543950335e1", "!Number exceeds maximum value that can be represented."},
        {"x1e3", "!Invalid decimal: unknown character"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_back(c.text), c.expected) << "text: " << c.text;
}

TEST(DecimalTest, OperationsKeepScaleAndRound)
{
    enum class Op { Add, Sub, Mul, Div, Cmp };
    struct Case {
        Op op;
        std::string_view a, b, expected; // "overflow" when the result is out of range
    };
    Case const cases[] = {
        {Op::Add, "0.1", "0.2", "0.3"},
        {Op::Add, "1.10", "2.2", "3.30"},
        {Op::Add, "0.00", "5", "5"},
        {Op::Add, "5", "0.00", "5"},
        {Op::Sub, "0", "0.00", "0.00"},
        {Op::Sub, "0.0", "5", "-5"},
        {Op::Sub, "1.5", "1.5", "0.0"},
        {Op::Add, "79228162514264337593543950335", "1", "overflow"},
        {Op::Add, "7922816251426433759354395033.5", "0.1", "7922816251426433759354395034"},
        {Op::Mul, "1.5", "2.0", "3.00"},
        {Op::Mul, "0.00", "5", "0"},
        {Op::Mul, "-2", "0", "0"},
        {Op::Mul, "-2", "3", "-6"},
        {Op::Mul, "0.0000000000000001", "0.0000000000000001", "0"},
        {Op::Mul, "0.00000000000001", "0.00000000000005", "0.0000000000000000000000000005"},
        {Op::Mul, "79228162514264337593543950335", "10", "overflow"},
        {Op::Div, "1", "3", "0.3333333333333333333333333333"},
        {Op::Div, "2", "3", "0.6666666666666666666666666667"},
        {Op::Div, "100", "3", "33.333333333333333333333333333"},
        {Op::Div, "2.00", "4", "0.50"},
        {Op::Div, "2", "4", "0.5"},
        {Op::Div, "1.00", "1", "1.00"},
        {Op::Div, "1", "8", "0.125"},
        {Op::Div, "1", "0.5", "2"},
        {Op::Div, "10", "0.5", "20"},
        {Op::Div, "0.00", "7", "0"},
        {Op::Div, "-1", "8", "-0.125"},
        {Op::Div, "79228162514264337593543950335", "0.1", "overflow"},
        {Op::Cmp, "1.0", "1", "0"},
        {Op::Cmp, "0", "-0", "0"},
        {Op::Cmp, "-2", "1", "-1"},
        {Op::Cmp, "10", "9.99", "1"},
        {Op::Cmp, "-10", "-9.99", "-1"},
    };
    for (auto const& c : cases) {
        auto a = parse_decimal_text(c.a);
        auto b = parse_decimal_text(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        std::string got;
        if (c.op == Op::Cmp) {
            got = std::to_string(decimal_cmp(*a, *b));
        } else {
            std::optional<Decimal> result;
            switch (c.op) {
            case Op::Add:
                result = decimal_add(*a, *b);
                break;
            case Op::Sub:
                result = decimal_sub(*a, *b);
                break;
            case Op::Mul:
                result = decimal_mul(*a, *b);
                break;
            default:
                result = decimal_div(*a, *b);
            }
            got = result ? decimal_to_text(*result) : "overflow";
        }
        EXPECT_EQ(got, c.expected) << c.a << " op" << static_cast<int>(c.op) << " " << c.b;
    }
}

// The script-facing functions: argument counts and kinds, the divisor read first, TypeErrors a
// script can catch.
TEST(DecimalTest, ScriptFunctionsCheckTheirArguments)
{
    struct Case {
        std::string_view body; // the body of compute(ctx)
        json expected;         // the value, or {"error": message} for an uncaught throw
    };
    auto const conversion = [](std::string_view from, std::string_view to, std::string_view detail = {}) {
        std::string text = "QuickJS 错误: Error converting from js '" + std::string(from) + "' into type '" +
                           std::string(to) + "'";
        if (!detail.empty())
            text += ": " + std::string(detail);
        return text;
    };
    Case const cases[] = {
        {"return ctx.decimal.cmp('1.0','1.00')", 0},
        {"return typeof ctx.decimal.cmp('1','2')", "number"},
        {"return ctx.decimal.add('1','2','junk')", "3"},
        {"return [ctx.decimal.from_str.length, ctx.decimal.add.length, ctx.decimal.div.length]", json::array({1, 2, 2})},
        {"return Object.keys(ctx)", json::array({"input", "config", "log", "decimal"})},
        {"return Object.keys(ctx.decimal)", json::array({"from_str", "add", "sub", "mul", "div", "cmp"})},
        {"return ctx.decimal.add('1')",
         json{{"error", "QuickJS 错误: Error calling function with 1 argument(s) while 2 where expected"}}},
        {"return ctx.decimal.add(1,'2')", json{{"error", conversion("int", "string")}}},
        {"return ctx.decimal.add(1.5,'2')", json{{"error", conversion("float", "string")}}},
        {"return ctx.decimal.add('x', null)", json{{"error", conversion("null", "string")}}},
        {"return ctx.decimal.from_str(new String('1'))", json{{"error", conversion("object", "string")}}},
        {"return ctx.decimal.from_str([1])", json{{"error", conversion("array", "string")}}},
        {"return ctx.decimal.from_str(function(){})", json{{"error", conversion("constructor", "string")}}},
        {"return ctx.decimal.from_str(() => 1)", json{{"error", conversion("function", "string")}}},
        {"return ctx.decimal.from_str(Promise.resolve(1))", json{{"error", conversion("promise", "string")}}},
        {"return ctx.decimal.from_str(new Error('e'))", json{{"error", conversion("exception", "string")}}},
        {"return ctx.decimal.from_str(true)", json{{"error", conversion("bool", "string")}}},
        {"return ctx.decimal.from_str(1n)", json{{"error", conversion("big_int", "string")}}},
        {"return ctx.decimal.from_str(' 1')",
         json{{"error", conversion("string", "Decimal", "无效 Decimal: Invalid decimal: unknown character")}}},
        {"return ctx.decimal.div('x','0.000')",
         json{{"error", conversion("string", "Decimal", "Decimal 除数不能为 0")}}},
        {"return ctx.decimal.div('1.2.3','x')",
         json{{"error", conversion("string", "Decimal", "无效 Decimal: Invalid decimal: unknown character")}}},
        {"try { ctx.decimal.div('1','0') } catch (e) { return e instanceof TypeError } return 'ran on'", true},
    };
    for (auto const& c : cases) {
        auto const source = "function compute(ctx){" + std::string(c.body) + "}";
        auto result = run_script_engine(source, nullptr, {.fuel_ms = 1000, .memory_mb = 32}, {});
        json got;
        if (auto* failure = std::get_if<EngineFailure>(&result))
            got = json{{"error", failure->message}};
        else
            got = std::get<json>(result);
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

} // namespace
} // namespace tarvex::testing
