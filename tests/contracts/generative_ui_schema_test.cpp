// The schema subset check of a UI action's input.

#include <gtest/gtest.h>

#include "contracts/generative_ui/document_check.hpp"
#include "core/json.hpp"

namespace tarvex::testing {
namespace {

namespace genui = tarvex::contracts::generative_ui;
using nlohmann::json;

// Rows that break two rules at once fix the order of the checks. 5 against a schema with both
// "type" and "enum" fails both, and the type message wins. Names in "required" are taken in the
// array's order, so ["b","a"] reports input.b. Properties go in sorted order, because
// nlohmann::json keeps object keys sorted: "b" and "a" both wrong reports input.a.
TEST(UiSchemaCheck, TheSubsetActsOnItsKeywordsInOrderAndNamesThePath)
{
    struct Case {
        char const* schema;
        char const* input;
        std::string expected; // "ok" or the message
    };
    // A keyword acts only when its value has the expected shape: a "type" that is an array, an
    // "enum" that is an object or a number inside "required" is passed over, but an unknown type
    // name such as "any" refuses the input. Enum values are compared by number type too, at every
    // depth. nlohmann's own == calls 1 and 1.0 equal, so it could not give the refusals expected
    // here.
    Case const cases[] = {
        // Schemas that are not objects accept everything, as does the empty object.
        {"[1]", "5", "ok"},
        {R"("string")", "5", "ok"},
        {"null", "{}", "ok"},
        {"{}", "[1,2]", "ok"},
        // type
        {R"({"type":"integer"})", "2", "ok"},
        {R"({"type":"integer"})", "-7", "ok"},
        {R"({"type":"integer"})", "2.0", "input type mismatch"},
        {R"({"type":"integer"})", "2e0", "input type mismatch"},
        {R"({"type":"number"})", "2", "ok"},
        {R"({"type":"number"})", "2.0", "ok"},
        {R"({"type":"number"})", "\"2\"", "input type mismatch"},
        {R"({"type":"null"})", "null", "ok"},
        {R"({"type":"boolean"})", "0", "input type mismatch"},
        {R"({"type":"object"})", "[]", "input type mismatch"},
        {R"({"type":"array"})", "{}", "input type mismatch"},
        {R"({"type":"any"})", "1", "input type mismatch"},
        {R"({"type":"float"})", "1.5", "input type mismatch"},
        {R"({"type":["string","number"]})", "true", "ok"},
        // enum
        {R"({"enum":[]})", "1", "input is not an allowed value"},
        {R"({"enum":[1]})", "1.0", "input is not an allowed value"},
        {R"({"enum":[1.0]})", "1", "input is not an allowed value"},
        {R"({"enum":["a",[1,{"b":2}]]})", R"([1,{"b":2}])", "ok"},
        {R"({"enum":[[1,{"b":2}]]})", R"([1,{"b":2.0}])", "input is not an allowed value"},
        {R"({"enum":{"a":1}})", "5", "ok"},
        {R"({"type":"string","enum":["a"]})", "5", "input type mismatch"},
        // required, additionalProperties, properties
        {R"({"required":["b","a"]})", "{}", "input.b is required"},
        {R"({"required":[1,"a"]})", R"({"a":0})", "ok"},
        {R"({"required":["a"]})", R"("text")", "ok"},
        {R"({"additionalProperties":false,"properties":{"a":{}}})", R"({"z":1,"m":2})", "input.m is not allowed"},
        {R"({"additionalProperties":false})", R"({"z":1,"m":2})", "ok"},
        {R"({"additionalProperties":{"type":"string"},"properties":{"a":{}}})", R"({"z":1})", "ok"},
        {R"({"properties":{"a":{"type":"string"}}})", "{}", "ok"},
        {R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"b":1,"a":2})", "input.a type mismatch"},
        {R"({"required":["z"],"properties":{"a":{"type":"string"}}})", R"({"a":1})", "input.z is required"},
        {R"({"properties":{"customer":{"required":["name"]}}})", R"({"customer":{}})", "input.customer.name is required"},
        // items and deep paths
        {R"({"items":{"type":"integer"}})", "[1,2,\"3\"]", "input[2] type mismatch"},
        {R"({"items":{"type":"integer"}})", "{\"a\":\"x\"}", "ok"},
        {R"({"properties":{"rows":{"items":{"properties":{"state":{"enum":["open","closed"]}}}}}})",
         R"({"rows":[{"state":"open"},{},{"state":"closed"},{"state":"lost"}]})", "input.rows[3].state is not an allowed value"},
        {R"({"properties":{"order":{"properties":{"lines":{"items":{"type":"object"}}}}}})",
         R"({"order":{"lines":[{},5]}})", "input.order.lines[1] type mismatch"},
        {R"({"properties":{"a.b":{"type":"string"}}})", R"({"a.b":1})", "input.a.b type mismatch"},
        // Other keywords are ignored.
        {R"({"type":"integer","minimum":10,"maximum":0})", "5", "ok"},
        {R"({"type":"string","pattern":"^x$","maxLength":1,"format":"email"})", "\"abc\"", "ok"},
        {R"({"oneOf":[{"type":"string"}]})", "5", "ok"},
    };
    for (auto const& c : cases) {
        // Both texts go through the parser so that 2, 2.0 and 2e0 keep their difference: the first
        // becomes an integer, the other two floats.
        auto checked = genui::validate_action_input(json::parse(c.schema), json::parse(c.input));
        // error() is read only on the failing arm. The whole message is compared, so a change of
        // wording or of path syntax shows up here.
        EXPECT_EQ(checked ? "ok" : checked.error().message(), c.expected) << c.schema << " / " << c.input;
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), AppErrorKind::Validation);
        }
    }
}

TEST(UiSchemaCheck, TheCallerGivesTheRootPath)
{
    // The 1 converts to a JSON number, which the string type refuses. The root name passed in
    // takes the place that "input" has in the table above.
    auto checked = genui::validate_binding_data(json::parse(R"({"type":"string"})"), 1, "data.rows");
    EXPECT_EQ(checked.error().message(), "data.rows type mismatch");
}

} // namespace
} // namespace tarvex::testing
