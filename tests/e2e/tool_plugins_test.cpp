// The tool plugins end to end: the fifteen tools as capability nodes after a start, and the
// status command on a clean data directory and with a laid-out runtime and doc-ai component.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// Linear lookup by capabilityId that hands back a copy. An id with no match gives a JSON null, not
// an exception, so callers test is_object() before reading fields.
json node_of(json const& nodes, std::string const& capability_id)
{
    for (auto const& node : nodes)
        if (node.at("capabilityId") == capability_id)
            return node;
    return nullptr;
}

// Both commands go through one invoke call, and their answers are read by position: answers[0] is
// the list, answers[1] the single node. The list is checked row by row against a table, then the
// single node is compared with its entry in the list.
TEST(ToolPluginsEndToEnd, TheFifteenToolsAreCapabilityNodes)
{
    TempDir dir;
    auto run = invoke(dir.path(), {command("capability_node_list"),
                                   command("capability_node_get", {{"capabilityId", "tarvex.doc_ai.markitdown"}})});
    // ASSERT stops the test here on failure, so the indexing into answers below is reached only
    // when both answers exist. The process's error output is attached to the failure message.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 2u) << run.err;
    auto const& nodes = run.answers[0].at("ok");

    // One expected tool: its id and the two safety flags that differ between tools. The other
    // expected values are constant or derived from these fields in the loop.
    struct Row {
        std::string id;
        bool read_only;
        bool approval;
    };
    // Rows are looked up by id, so their order here need not match the order in which the nodes
    // are listed.
    Row const rows[] = {
        {"tarvex.doc_ai.markitdown", true, false},  {"tarvex.doc_ai.xlsx_read", true, false},
        {"tarvex.doc_ai.xlsx_write", false, false}, {"tarvex.doc_ai.pdf_text", true, false},
        {"tarvex.doc_ai.pdf_smart_read", true, false}, {"tarvex.doc_ai.pdf_annotate", false, false},
        {"tarvex.doc_ai.paddleocr", true, false},   {"tarvex.doc_ai.docling", true, false},
        {"tarvex.office.route", true, false},       {"tarvex.office.slatework", false, true},
        {"tarvex.office.inspect", true, false},     {"tarvex.office.batch_edit", false, false},
        {"tarvex.office.render", false, false},     {"tarvex.office.validate", true, false},
        {"tarvex.artifact.write_copy", false, false},
    };
    for (auto const& row : rows) {
        auto node = node_of(nodes, row.id);
        // A missing tool comes back as null, and calling at() on null would throw; stopping here
        // names the missing id instead.
        ASSERT_TRUE(node.is_object()) << row.id;
        EXPECT_EQ(node.at("nodeId"), "tool:" + row.id);
        EXPECT_EQ(node.at("availability"), json({{"status", "available"}}));
        // Comparing the whole object also rejects extra or missing keys. Read-only tools must
        // report idempotent as true, while tools that write must report null rather than false.
        // Both branches are wrapped in json so that the conditional has one type.
        EXPECT_EQ(node.at("safety"), json({{"readOnly", row.read_only},
                                           {"destructive", false},
                                           {"idempotent", row.read_only ? json(true) : json(nullptr)},
                                           {"requiresApproval", row.approval}}))
            << row.id;
        // The search starts at index 7, just past the "tarvex." prefix, so it finds the second
        // dot. For "tarvex.doc_ai.xlsx_read" that dot is at 13 and the group is "tarvex.doc_ai".
        // The group selects the expected version, runtime and source; the last branch takes the
        // remaining row, "tarvex.artifact.write_copy".
        std::string group = row.id.substr(0, row.id.find('.', 7));
        if (group == "tarvex.doc_ai") {
            EXPECT_EQ(node.at("capabilityVersion"), "doc-ai-v1");
            EXPECT_EQ(node.at("runtime"), json({{"kind", "managed_python_component"}, {"version", "doc-ai-v1"}}));
            EXPECT_EQ(node.at("source"), json({{"category", "node_package"},
                                               {"providerId", "tool-plugin:doc-ai"},
                                               {"providerVersion", "doc-ai-v1"}}));
        } else if (group == "tarvex.office") {
            EXPECT_EQ(node.at("capabilityVersion"), "office-runtime-v1");
            EXPECT_EQ(node.at("runtime"), json({{"kind", "bundled_native_runtime"}, {"version", "1.0.141"}}));
            EXPECT_EQ(node.at("source"), json({{"category", "builtin"},
                                               {"providerId", "tarvex.office_runtime"},
                                               {"providerVersion", "1.0.141"}}));
        } else {
            EXPECT_EQ(node.at("capabilityVersion"), "artifact-copy-v1");
            EXPECT_EQ(node.at("runtime").at("kind"), "in_process");
            EXPECT_EQ(node.at("source"), json({{"category", "builtin"},
                                               {"providerId", "tarvex.artifact_store"},
                                               {"providerVersion", "artifact-copy-v1"}}));
        }
    }
    auto markitdown = run.answers[1].at("ok");
    // Fetching one node must give exactly what the list shows for it, so the checks made on the
    // list entry hold for this answer too.
    EXPECT_EQ(markitdown, node_of(nodes, "tarvex.doc_ai.markitdown"));
    std::vector<std::string> outputs;
    for (auto const& port : markitdown.at("outputPorts"))
        outputs.push_back(port.at("id"));
    // A vector comparison, so the order of the ports counts as well as their ids.
    EXPECT_EQ(outputs, (std::vector<std::string>{"format", "text"}));
    // The expected schema is parsed before comparing, so whitespace and key order in the text
    // don't matter, but the descriptions must match to the letter.
    EXPECT_EQ(markitdown.at("inputSchema"), json::parse(R"({"additionalProperties":false,"properties":{"path":{)"
                                                        R"("description":"Authorized local input file or request JSON path.",)"
                                                        R"("type":"string"},"requestPath":{"description":"Alias for path )"
                                                        R"(when the tool consumes a request JSON.","type":"string"}},)"
                                                        R"("type":"object"})"));
}

// The status entries as id -> [statusKind, version, message].
std::map<std::string, std::vector<std::string>> status_of(json const& answer)
{
    std::map<std::string, std::vector<std::string>> entries;
    // at() throws if the answer has no "ok" or an entry lacks a field. Entries that share an id
    // would collapse into the last one, and the map sorts by id, so order has to be checked on the
    // raw answer.
    for (auto const& entry : answer.at("ok"))
        entries[entry.at("id")] = {entry.at("statusKind"), entry.at("version"), entry.at("message")};
    return entries;
}

// These two messages are compared exactly, so a change of wording in the program has to be
// repeated here. The first goes with needsAction, the second with ready.
constexpr char const* install_text = "需要安装 Tarvex 专用 Python Runtime 和 doc-ai 组件";
constexpr char const* installed_text = "doc-ai 组件已安装";

TEST(ToolPluginsEndToEnd, StatusOnACleanDataDirectory)
{
    TempDir dir;
    // No Python on the search path either: the status finds nothing usable.
    auto empty_path = dir.path() / "empty-bin";
    fs::create_directories(empty_path);
    // The data directory is a subfolder the test does not create itself, and the empty search
    // folder lies beside it, not inside it.
    auto run = invoke(dir.path() / "data", {command("tool_plugin_list_status")}, {{"PATH", empty_path.string()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 1u) << run.err;
    std::vector<std::string> ids;
    for (auto const& entry : run.answers[0].at("ok")) {
        ids.push_back(entry.at("id"));
        // Exactly four fields: id, statusKind, version and message. A new field in the answer
        // fails here even though status_of would ignore it.
        EXPECT_EQ(entry.size(), 4u);
    }
    // The ids are collected from the raw answer because this check covers their order too.
    EXPECT_EQ(ids, (std::vector<std::string>{"python-runtime", "python-docx", "openpyxl", "python-pptx", "pdfium",
                                             "markitdown", "slatework", "paddleocr"}));
    auto entries = status_of(run.answers[0]);
    // Indexing the map with an absent id yields an empty vector, so a missing entry shows up as a
    // failed comparison.
    EXPECT_EQ(entries["python-runtime"],
              (std::vector<std::string>{"needsAction", "-", "没有找到稳定可用的 Python，建议启用 Tarvex 专用 Python。"}));
    for (auto id : {"python-docx", "openpyxl", "python-pptx", "markitdown"})
        EXPECT_EQ(entries[id], (std::vector<std::string>{"needsAction", "-", install_text})) << id;
    EXPECT_EQ(entries["pdfium"], (std::vector<std::string>{"preparing", "-", "pdfium_component_preparing"}));
    EXPECT_EQ(entries["paddleocr"], (std::vector<std::string>{"preparing", "-", "ocr_component_preparing"}));
    EXPECT_EQ(entries["slatework"], (std::vector<std::string>{"needsAction", "-", "office_runtime_manifest_missing"}));
}

TEST(ToolPluginsEndToEnd, StatusWithALaidOutRuntimeAndComponent)
{
    // One directory layout and the statuses it must produce. The docx field is also the
    // expectation for python-pptx, and version is the one expected for all the doc-ai entries.
    struct Case {
        std::string name;
        bool runtime;
        std::optional<std::string> component_json; // none: not installed
        std::optional<std::string> manifest;
        bool writer_folders;
        std::string docx, openpyxl, markitdown; // statusKind of these entries
        std::string version;
    };
    // The values agree with the files laid out below: target is the component's folder name,
    // python_path its "python" subfolder, and module the tarvex_doc_ai.py file in it.
    std::string const record = R"({"component": "doc-ai", "version": "2.4.0", "target": "linux-x86_64",)"
                               R"( "python_path": "python", "module": "tarvex_doc_ai", "sha256": "00", "signature": "c2ln"})";
    std::string const manifest =
        R"({"schemaVersion": 2, "officeWriters": {"docx": "python-docx", "xlsx": "openpyxl", "pptx": "python-pptx"}})";
    // The rows change few inputs at a time. Without the runtime nothing is ready, yet the version
    // from component.json is still reported. The Word and PowerPoint writers need a readable
    // manifest and their package folders, while openpyxl and markitdown stay ready without either.
    // A damaged component.json gives the same result as no component, with version "-".
    Case const cases[] = {
        {"component without the dedicated runtime", false, record, manifest, true, "needsAction", "needsAction",
         "needsAction", "2.4.0"},
        {"runtime and component, no manifest", true, record, std::nullopt, true, "needsAction", "ready", "ready", "2.4.0"},
        {"runtime and component, writers ready", true, record, manifest, true, "ready", "ready", "ready", "2.4.0"},
        {"writers declared, packages missing", true, record, manifest, false, "needsAction", "ready", "ready", "2.4.0"},
        {"damaged manifest", true, record, "{", true, "needsAction", "ready", "ready", "2.4.0"},
        {"damaged component.json", true, "{\"component\": ", manifest, true, "needsAction", "needsAction", "needsAction",
         "-"},
        {"runtime only", true, std::nullopt, std::nullopt, false, "needsAction", "needsAction", "needsAction", "-"},
    };
    for (auto const& c : cases) {
        // A new directory for each case keeps one layout from leaking into the next.
        TempDir dir;
        auto python = dir.path() / "runtimes" / "python";
        if (c.runtime) {
            fs::create_directories(python / "installations" / "py" / "bin");
            fs::create_symlink("/usr/bin/python3", python / "installations" / "py" / "bin" / "python3");
            // current.json selects the installation: dir_name "py" and executable "bin/python3"
            // together lead to the symlink created above, under installations.
            write_file(python / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        }
        auto component = python / "components" / "doc-ai" / "linux-x86_64";
        if (c.component_json) {
            // The component folder does not exist yet at this point, so this relies on write_file
            // creating parent directories.
            write_file(component / "component.json", *c.component_json);
            fs::create_directories(component / "python");
            write_file(component / "python" / "tarvex_doc_ai.py", "print('{}')\n");
        }
        if (c.manifest)
            write_file(component / "python" / "tarvex-doc-ai-engines.json", *c.manifest);
        if (c.writer_folders)
            for (auto folder : {"docx", "openpyxl", "pptx"})
                fs::create_directories(component / "python" / folder);

        auto run = invoke(dir.path(), {command("tool_plugin_list_status")});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 1u) << run.err;
        auto entries = status_of(run.answers[0]);
        EXPECT_EQ(entries["python-runtime"][0], c.runtime ? "ready" : "needsAction") << c.name;
        if (c.runtime) {
            EXPECT_EQ(entries["python-runtime"][2], "Tarvex 专用 Python 已准备好。");
        }
        // Checks a whole entry from its expected kind alone, as the message follows from the kind.
        // With the packages missing, python-docx must be needsAction, "2.4.0" and the install
        // text, while openpyxl is ready, "2.4.0" and the installed text.
        auto expect = [&](std::string const& id, std::string const& kind) {
            auto message = kind == "ready" ? installed_text : install_text;
            EXPECT_EQ(entries[id], (std::vector<std::string>{kind, c.version, message})) << c.name << ": " << id;
        };
        expect("python-docx", c.docx);
        expect("python-pptx", c.docx);
        expect("openpyxl", c.openpyxl);
        expect("markitdown", c.markitdown);
        // No case lays out anything for the office runtime, so this entry must stay the same
        // whatever the state of Python and doc-ai.
        EXPECT_EQ(entries["slatework"], (std::vector<std::string>{"needsAction", "-", "office_runtime_manifest_missing"}));
    }
}

} // namespace
} // namespace tarvex::testing
