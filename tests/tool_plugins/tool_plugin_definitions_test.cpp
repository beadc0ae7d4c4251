// Registration of the fifteen tool plugins with a real capability store: their order, flags and
// groups, the first failed registration ending the pass, and the office and artifact tools run
// through the registry.

#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage_fixture.hpp"
#include "tool_plugins/definitions.hpp"

namespace tarvex::tool_plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

// Gives each test a registry whose capability snapshots were restored from the engine, an app
// handle over the same runtime and data directory, and an empty project permission state.
// Registration is left out of SetUp: a test brings the engine into the state it wants, calls
// define(), and then reads the outcome from the registry, from the store's rows or from the files
// a tool wrote.
class ToolPluginDefinitions : public testing::EngineTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, because the restore below already runs on its engine and
        // runtime.
        EngineTest::SetUp();
        auto restored = run(runtime, registry.restore_capability_snapshots(engine));
        ASSERT_TRUE(restored);
        shell::AppServices services;
        services.runtime = &runtime;
        services.data_dir = directory.path();
        app = std::make_shared<shell::AppHandle>(std::move(services));
    }
    // Drives the whole registration pass to its end on the fixture's runtime and hands back its
    // Result, so a test can assert a failure as well as a success.
    Result<void> define() { return run(runtime, tool_plugin_definitions(registry, {app, projects, {}}, engine)); }
    std::vector<std::string> plugin_names()
    {
        std::vector<std::string> names;
        // The prefix filter keeps the result to the plugins' own tools, in the order the registry
        // lists them.
        for (auto const& tool : registry.list_tools())
            if (tool.name.starts_with("tarvex."))
                names.push_back(tool.name);
        return names;
    }

    tools::ToolRegistry registry;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<project_context::LocalProjectPermissionState> projects =
        std::make_shared<project_context::LocalProjectPermissionState>();
};

TEST_F(ToolPluginDefinitions, FifteenToolsWithTheirGroupsAndFlags)
{
    ASSERT_TRUE(define());
    EXPECT_EQ(plugin_names().size(), 15u);
    // The registry's list alone would not show that anything was stored, so the snapshot rows are
    // counted too, one for each of the fifteen tools.
    EXPECT_EQ(count(engine, "SELECT count(*) FROM tool_capability_snapshots WHERE capability_id LIKE 'tarvex.%'"), 15);
    for (auto const& tool : registry.list_tools()) {
        if (!tool.name.starts_with("tarvex."))
            continue;
        // The equality checks both directions: slatework must ask for approval, and the other
        // fourteen must not.
        EXPECT_EQ(tool.requires_approval, tool.name == "tarvex.office.slatework") << tool.name;
        auto const& source = std::get<tools::ProviderToolSource>(*tool.source).provider_id;
        if (tool.name.starts_with("tarvex.doc_ai.")) {
            EXPECT_EQ(source, "tool-plugin:doc-ai");
            EXPECT_EQ(tool.category, tools::ToolSourceCategory::NodePackage);
            // Every doc-ai tool is compared with markitdown's schema, so changing the arguments of
            // one of them alone fails here.
            EXPECT_EQ(tool.input_schema.dump(), registry.get_tool("tarvex.doc_ai.markitdown")->input_schema.dump());
        } else {
            EXPECT_EQ(tool.category, tools::ToolSourceCategory::Builtin) << tool.name;
            EXPECT_EQ(source, tool.name.starts_with("tarvex.office.") ? "tarvex.office_runtime" : "tarvex.artifact_store");
        }
    }
    // The dump fixes the whole schema as text, with keys in ascending order. It has no "required"
    // list, so a call without arguments is refused by the tool itself and not by the schema.
    EXPECT_EQ(registry.get_tool("tarvex.artifact.write_copy")->input_schema.dump(),
              R"({"additionalProperties":false,"properties":{"content":{"type":"string"},"executionId":{"type":"string"},)"
              R"("fileName":{"type":"string"},"json":{"type":"object"},"sourcePath":{"type":"string"},)"
              R"("sourceStep":{"type":"string"},"workflowId":{"type":"string"}},"type":"object"})");
    EXPECT_EQ(registry.get_tool("tarvex.office.batch_edit")->input_schema.at("required"),
              json({"inputPath", "outputPath", "operations"}));
    auto artifact = registry.get_enabled_capability("tarvex.artifact.write_copy");
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->output_schema->dump(),
              R"({"properties":{"artifactRef":{"type":"string"},"bytes":{"type":"integer"},"path":{"type":"string"}},)"
              R"("type":"object"})");
}

TEST_F(ToolPluginDefinitions, TheFirstFailedRegistrationEndsThePass)
{
    // A closed store fails the first snapshot write; that tool stays registered, no later one is.
    engine->close();
    auto defined = define();
    ASSERT_FALSE(defined);
    EXPECT_EQ(defined.error().kind(), AppErrorKind::WriteActorClosed);
    // The single name also shows the order: markitdown is registered first, and it enters the
    // registry before its snapshot is written.
    EXPECT_EQ(plugin_names(), (std::vector<std::string>{"tarvex.doc_ai.markitdown"}));
}

TEST_F(ToolPluginDefinitions, OfficeAndArtifactToolsRunThroughTheRegistry)
{
    ASSERT_TRUE(define());
    auto route = run(runtime, registry.execute_tool("tarvex.office.route", "c1", {{"format", "docx"}, {"operation", "edit"}}));
    // There are two levels of outcome: the Result says that the call was carried out, while
    // success and error tell what the tool answered.
    ASSERT_TRUE(route);
    EXPECT_FALSE(route->success);
    EXPECT_EQ(route->error, "office_runtime_manifest_missing");

    auto copy = run(runtime, registry.execute_tool("tarvex.artifact.write_copy", "c2",
                                                   {{"workflowId", "wf"}, {"content", "hello"}, {"fileName", "a.md"}}));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->success) << copy->error.value_or("");
    // The call gave no executionId, so the copy lands under the default run name, manual-run.
    auto written = engine->data_directory() / "workflows" / "wf" / "runs" / "manual-run" / "artifacts" / "a.md";
    EXPECT_EQ(copy->output.at("path"), written.string());
    std::ifstream in(written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

} // namespace
} // namespace tarvex::tool_plugins
