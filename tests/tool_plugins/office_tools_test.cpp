// The office tools' argument schemas as exact JSON.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "tool_plugins/office_tools.hpp"

namespace tarvex::tool_plugins {
namespace {

using nlohmann::json;

TEST(OfficeToolSchema, EachOperationHasItsExactSchema)
{
    struct Case {
        std::string name;
        std::string schema;
    };
    std::string const path_only =
        R"({"additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})";
    Case const cases[] = {
        {"route",
         R"({"additionalProperties":false,"properties":{"format":{"enum":["docx","xlsx","pptx","pdf"],"type":"string"},)"
         R"("hasTemplate":{"type":"boolean"},"itemCount":{"minimum":1,"type":"integer"},"operation":{"enum":["create",)"
         R"("edit","inspect","render","validate","bulk_template","data_transform","ocr"],"type":"string"}},)"
         R"("required":["format","operation"],"type":"object"})"},
        {"render",
         R"({"additionalProperties":false,"properties":{"format":{"enum":["html","svg"],"type":"string"},)"
         R"("outputPath":{"type":"string"},"path":{"type":"string"}},"required":["path","outputPath"],"type":"object"})"},
        {"inspect",
         R"({"additionalProperties":false,"properties":{"mode":{"enum":["text","outline","stats","issues"],)"
         R"("type":"string"},"path":{"type":"string"}},"required":["path"],"type":"object"})"},
        {"batch_edit",
         R"({"additionalProperties":false,"properties":{"inputPath":{"type":"string"},"operations":{"items":)"
         R"({"type":"object"},"maxItems":500,"minItems":1,"type":"array"},"outputPath":{"type":"string"}},)"
         R"("required":["inputPath","outputPath","operations"],"type":"object"})"},
        {"slatework",
         R"({"additionalProperties":false,"properties":{"argv":{"description":"Exact Slatework argv. A non-empty array )"
         R"(bypasses command-string parsing and is passed directly to the pinned executable. Use an empty array when )"
         R"(strict mode requires this field but command is used. The optional leading slatework executable name is )"
         R"(removed.","items":{"type":"string"},"type":"array"},"command":{"description":"Complete Slatework command )"
         R"(text. Supply either command or argv; use an empty string when strict mode requires this field but argv is )"
         R"(used.","type":"string"},"cwd":{"description":"Optional authorized working directory for relative paths.",)"
         R"("type":"string"},"stdin":{"description":"Optional standard input for upstream commands such as batch or )"
         R"(import --stdin.","type":"string"},"timeoutSeconds":{"description":"Optional command timeout. Omit for the )"
         R"(60-second default; set a longer value for large documents or long-lived upstream commands.","minimum":1,)"
         R"("type":"integer"}},"type":"object"})"},
        {"validate", path_only},
        {"view", path_only},
        {"Route", path_only},
        {"route ", path_only},
        {"tarvex.office.route", path_only},
    };
    for (auto const& c : cases)
        EXPECT_EQ(office_tool_input_schema(c.name).dump(), c.schema) << c.name;
}

} // namespace
} // namespace tarvex::tool_plugins
