#include "tool_plugins/office_tools.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace tarvex::tool_plugins {

using nlohmann::json;

namespace {

json object_schema(json properties, json required)
{
    json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.is_null())
        schema["required"] = std::move(required);
    return schema;
}

json string_property() { return json{{"type", "string"}}; }
json enum_property(std::initializer_list<char const*> values) { return json{{"type", "string"}, {"enum", values}}; }
json described(json property, char const* description)
{
    property["description"] = description;
    return property;
}

} // namespace

json office_tool_input_schema(std::string_view operation)
{
    if (operation == "route")
        return object_schema(
            {{"format", enum_property({"docx", "xlsx", "pptx", "pdf"})},
             {"operation", enum_property({"create", "edit", "inspect", "render", "validate", "bulk_template",
                                          "data_transform", "ocr"})},
             {"itemCount", {{"type", "integer"}, {"minimum", 1}}},
             {"hasTemplate", {{"type", "boolean"}}}},
            {"format", "operation"});
    if (operation == "render")
        return object_schema(
            {{"path", string_property()}, {"outputPath", string_property()}, {"format", enum_property({"html", "svg"})}},
            {"path", "outputPath"});
    if (operation == "inspect")
        return object_schema({{"path", string_property()}, {"mode", enum_property({"text", "outline", "stats", "issues"})}},
                             json::array({"path"}));
    if (operation == "slatework")
        return object_schema(
            {{"command", described(string_property(),
                                   "Complete Slatework command text. Supply either command or argv; use an empty string "
                                   "when strict mode requires this field but argv is used.")},
             {"argv", described({{"type", "array"}, {"items", {{"type", "string"}}}},
                                "Exact Slatework argv. A non-empty array bypasses command-string parsing and is passed "
                                "directly to the pinned executable. Use an empty array when strict mode requires this "
                                "field but command is used. The optional leading slatework executable name is removed.")},
             {"cwd", described(string_property(), "Optional authorized working directory for relative paths.")},
             {"stdin", described(string_property(),
                                 "Optional standard input for upstream commands such as batch or import --stdin.")},
             {"timeoutSeconds", described({{"type", "integer"}, {"minimum", 1}},
                                          "Optional command timeout. Omit for the 60-second default; set a longer value "
                                          "for large documents or long-lived upstream commands.")}},
            nullptr);
    if (operation == "batch_edit")
        return object_schema(
            {{"inputPath", string_property()},
             {"outputPath", string_property()},
             {"operations", {{"type", "array"}, {"minItems", 1}, {"maxItems", 500}, {"items", {{"type", "object"}}}}}},
            {"inputPath", "outputPath", "operations"});
    return object_schema({{"path", string_property()}}, json::array({"path"}));
}

} // namespace tarvex::tool_plugins
