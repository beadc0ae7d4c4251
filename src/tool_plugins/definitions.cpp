#include "tool_plugins/definitions.hpp"

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "tool_plugins/office_tools.hpp"

namespace tarvex::tool_plugins {

using nlohmann::json;

namespace {

struct DocAiTool {
    char const* id;
    char const* engine;
    char const* description;
};

constexpr DocAiTool doc_ai_tools[] = {
    {"tarvex.doc_ai.markitdown", "markitdown",
     "Convert an authorized local document to Markdown through the managed doc-ai component."},
    {"tarvex.doc_ai.xlsx_read", "xlsx-read", "Read an authorized XLSX file through the managed doc-ai component."},
    {"tarvex.doc_ai.xlsx_write", "xlsx-write", "Write an XLSX output copy from an authorized request JSON through doc-ai."},
    {"tarvex.doc_ai.pdf_text", "pdf-text", "Extract text from an authorized PDF through the managed doc-ai component."},
    {"tarvex.doc_ai.pdf_smart_read", "pdf-smart-read",
     "Read PDF text with PDFium and invoke OCR only when text coverage is low."},
    {"tarvex.doc_ai.pdf_annotate", "pdf-annotate",
     "Annotate a PDF output copy from an authorized request JSON through doc-ai."},
    {"tarvex.doc_ai.paddleocr", "paddleocr", "Run OCR only for an authorized scanned or image-dominant document."},
    {"tarvex.doc_ai.docling", "docling", "Parse an authorized complex-layout document with the prepared Docling component."},
};

struct OfficeTool {
    char const* id;
    char const* description;
    bool read_only;
    bool requires_approval;
};

constexpr OfficeTool office_tools[] = {
    {"tarvex.office.route",
     "Choose the prepared Office engine deterministically before creating, editing, inspecting, rendering, validating, "
     "or bulk-generating an Office file.",
     true, false},
    {"tarvex.office.slatework",
     "Run any command supported by the pinned upstream Slatework 1.0.141 binary. The command is passed through without "
     "verb or option filtering.",
     false, true},
    {"tarvex.office.inspect", "Inspect an authorized DOCX/XLSX/PPTX with the bundled Office runtime.", true, false},
    {"tarvex.office.batch_edit", "Apply a validated batch of structured edits to a new Office output copy.", false, false},
    {"tarvex.office.render", "Render an authorized Office file to a new HTML or PPTX SVG review artifact.", false, false},
    {"tarvex.office.validate", "Validate OOXML schema and relationships without modifying the file.", true, false},
};

constexpr std::string_view read_only_engines[] = {"docling", "pdf-text", "xlsx-read", "paddleocr", "markitdown",
                                                  "pdf-smart-read"};

tools::ToolSafetyMetadataV1 safety(bool read_only, bool requires_approval)
{
    // Read-only tools are idempotent; for the others it stays unknown.
    return {read_only, false, read_only ? std::optional<bool>(true) : std::nullopt, requires_approval};
}

json doc_ai_input_schema()
{
    return json{{"type", "object"},
                {"properties",
                 {{"path", {{"type", "string"}, {"description", "Authorized local input file or request JSON path."}}},
                  {"requestPath",
                   {{"type", "string"}, {"description", "Alias for path when the tool consumes a request JSON."}}}}},
                {"additionalProperties", false}};
}

json artifact_input_schema()
{
    json properties;
    for (auto key : {"workflowId", "executionId", "fileName", "sourcePath", "content", "sourceStep"})
        properties[key] = {{"type", "string"}};
    properties["json"] = {{"type", "object"}};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

} // namespace

asio::awaitable<Result<void>> register_doc_ai_tool(tools::ToolRegistry& registry, ToolPluginContext context,
                                                   std::string tool_id, std::string description, std::string engine)
{
    bool const read_only = std::find(std::begin(read_only_engines), std::end(read_only_engines), engine) !=
                           std::end(read_only_engines);
    json output_schema = engine == "markitdown"
                             ? json{{"type", "object"},
                                    {"properties", {{"format", {{"type", "string"}}}, {"text", {{"type", "string"}}}}}}
                             : json{{"type", "object"}};
    tools::RegisteredTool tool{tools::ProviderToolSource{std::string(doc_ai_source_key)},
                        tool_id,
                        std::move(description),
                        doc_ai_input_schema(),
                        doc_ai_tool_handler(std::move(context), std::move(engine)),
                        false,
                        tools::ToolSourceCategory::NodePackage};
    tools::ToolCapabilitySpec capability_setup{std::move(tool_id),
                            "doc-ai-v1",
                            {},
                            {},
                            {"managed_python_component", "doc-ai-v1"},
                            std::nullopt,
                            {tools::ToolSourceCategory::NodePackage, std::string(doc_ai_source_key), "doc-ai-v1"},
                            std::move(output_schema),
                            safety(read_only, false)};
    auto registered = co_await registry.register_tool_with_capability(std::move(tool), std::move(capability_setup));
    co_return registered;
}

asio::awaitable<Result<void>> tool_plugin_definitions(tools::ToolRegistry& registry, ToolPluginContext context,
                                                      std::shared_ptr<storage::StorageEngine const> storage)
{
    for (auto const& row : doc_ai_tools) {
        auto registered = co_await register_doc_ai_tool(registry, context, row.id, row.description, row.engine);
        CO_TRY(registered);
    }
    for (auto const& row : office_tools) {
        std::string_view const id = row.id;
        auto operation = std::string(id.substr(id.rfind('.') + 1));
        tools::RegisteredTool tool{tools::ProviderToolSource{std::string(office_source_key)},
                            row.id,
                            row.description,
                            office_tool_input_schema(operation),
                            office_tool_handler(context, operation),
                            row.requires_approval,
                            tools::ToolSourceCategory::Builtin};
        tools::ToolCapabilitySpec capability_setup{row.id,
                                "office-runtime-v1",
                                {},
                                {},
                                {"bundled_native_runtime", std::string(slatework_version)},
                                std::nullopt,
                                {tools::ToolSourceCategory::Builtin, std::string(office_source_key),
                                 std::string(slatework_version)},
                                json{{"type", "object"}},
                                safety(row.read_only, row.requires_approval)};
        auto registered = co_await registry.register_tool_with_capability(std::move(tool), std::move(capability_setup));
        CO_TRY(registered);
    }
    tools::RegisteredTool tool{tools::ProviderToolSource{std::string(artifact_source_key)},
                        "tarvex.artifact.write_copy",
                        "Write a managed workflow artifact copy without overwriting source files.",
                        artifact_input_schema(),
                        artifact_tool_handler(std::move(storage), context.projects),
                        false,
                        tools::ToolSourceCategory::Builtin};
    tools::ToolCapabilitySpec capability_setup{"tarvex.artifact.write_copy",
                            "artifact-copy-v1",
                            {},
                            {},
                            {std::string(tools::in_process_runtime_kind), std::string(app_version)},
                            std::nullopt,
                            {tools::ToolSourceCategory::Builtin, std::string(artifact_source_key), "artifact-copy-v1"},
                            json{{"type", "object"},
                                 {"properties",
                                  {{"artifactRef", {{"type", "string"}}},
                                   {"path", {{"type", "string"}}},
                                   {"bytes", {{"type", "integer"}}}}}},
                            safety(false, false)};
    auto registered = co_await registry.register_tool_with_capability(std::move(tool), std::move(capability_setup));
    co_return registered;
}

} // namespace tarvex::tool_plugins
