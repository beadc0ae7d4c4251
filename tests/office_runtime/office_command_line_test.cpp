// The office routing policy's table and the command-line splitting with its program-name removal.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "office_runtime/office_command_line.hpp"

namespace tarvex::office_runtime {
namespace {

using nlohmann::json;

TEST(OfficeRouting, RulesAndTheirEdges)
{
    struct Case {
        json request;
        bool ready;
        std::string tool; // or the failure text
        bool fails = false;
    };
    auto const slatework = "tarvex.office.slatework";
    auto const pdf_tool = "tarvex.doc_ai.pdf_smart_read";
    json const bulk{{"format", "docx"}, {"operation", "bulk_template"}, {"hasTemplate", true}, {"itemCount", 20}};
    auto with = [&bulk](char const* key, json value) {
        auto request = bulk;
        request[key] = std::move(value);
        return request;
    };
    Case const cases[] = {
        {{{"format", "pdf"}, {"operation", "ocr"}}, false, pdf_tool},
        {{{"format", "pdf"}, {"operation", "inspect"}}, false, pdf_tool},
        {{{"format", "pdf"}, {"operation", "data_transform"}}, false, pdf_tool},
        {{{"format", "pdf"}, {"operation", "bulk_template"}, {"hasTemplate", true}, {"itemCount", 50}}, true, slatework},
        {{{"format", "pdf"}, {"operation", "merge"}}, false, slatework},
        {{{"format", "xlsx"}, {"operation", "data_transform"}}, false, "tarvex.doc_ai.xlsx_read"},
        {{{"format", "docx"}, {"operation", "data_transform"}}, false, slatework},
        {{{"format", "pptx"}, {"operation", "data_transform"}}, false, slatework},
        {{{"format", "xlsx"}, {"operation", "ocr"}}, false, slatework},
        {{{"format", "xlsx"}, {"operation", "inspect"}}, false, slatework},
        {bulk, true, "managed_python"},
        {with("itemCount", 19), true, slatework},
        {with("itemCount", 25.0), true, slatework},
        {with("itemCount", -30), true, slatework},
        {with("itemCount", "25"), true, slatework},
        {with("hasTemplate", false), true, slatework},
        {with("hasTemplate", "true"), true, slatework},
        {bulk, false, slatework},
        {{{"format", "  docx  "}, {"operation", "edit"}}, false, slatework},
        {{{"format", "pptx"}, {"operation", "merge"}}, false, slatework},
        {{{"format", "DOCX"}, {"operation", "edit"}}, false, "unsupported Office routing request", true},
        {{{"format", "txt"}, {"operation", "edit"}}, false, "unsupported Office routing request", true},
        {json::object(), false, "缺少 format", true},
        {{{"format", 1}, {"operation", "edit"}}, false, "缺少 format", true},
        {{{"format", "txt"}}, false, "缺少 operation", true},
        {{{"format", "docx"}, {"operation", "   "}}, false, "缺少 operation", true},
        {json::array(), false, "缺少 format", true},
    };
    for (auto const& c : cases) {
        auto routed = route_office_task(c.request, c.ready, "1.0.141");
        if (c.fails) {
            ASSERT_FALSE(routed) << c.request.dump();
            EXPECT_EQ(routed.error().kind(), AppErrorKind::InvalidInput);
            EXPECT_EQ(routed.error().message(), c.tool) << c.request.dump();
            continue;
        }
        ASSERT_TRUE(routed) << c.request.dump();
        EXPECT_EQ(routed->at("tool"), c.tool) << c.request.dump();
        EXPECT_EQ(routed->at("mustNotInstallDependenciesDuringTask"), true);
        EXPECT_EQ(routed->at("finalValidationTool"), "tarvex.office.slatework");
        EXPECT_EQ(routed->at("pythonOfficeReady"), c.ready);
        EXPECT_EQ(routed->at("slateworkVersion"), "1.0.141");
    }

    auto decision = route_office_task(bulk, true, "9.9");
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->dump(),
              R"({"engine":"managed_python_office","finalValidationTool":"tarvex.office.slatework",)"
              R"("mustNotInstallDependenciesDuringTask":true,"pythonOfficeReady":true,"reason":"High-volume template )"
              R"(expansion is the only default Python Office writer path.","slateworkVersion":"9.9","tool":"managed_python"})");
}

TEST(OfficeCommandLine, SplittingAndProgramNameRemoval)
{
    struct Case {
        std::string text;
        std::vector<std::string> arguments; // empty: fails with `failure`
        std::string failure;
    };
    Case const cases[] = {
        {"view  a.docx\t\nb", {"view", "a.docx", "b"}},
        {"view \"\"", {"view", ""}},
        {"view ''", {"view", ""}},
        {"view a\"\"b", {"view", "ab"}},
        {"view a\"b c\"d", {"view", "ab cd"}},
        {"view a\\ b", {"view", "a b"}},
        {"view C:\\work\\a.docx", {"view", "C:\\work\\a.docx"}},
        {"view \\\\server\\share\\a.docx", {"view", "\\\\server\\share\\a.docx"}},
        {"view \\\"q", {"view", "\"q"}},
        {"view \"a\\\\b\\\"c\"", {"view", "a\\b\"c"}},
        {"view 'a\\\\b\"c'", {"view", "a\\\\b\"c"}},
        {"view \"a\\x\"", {"view", "a\\x"}},
        {"view end\\", {"view", "end\\"}},
        {"view \"end\\", {}, "office_runtime_command_unterminated_quote"},
        {"view 'open", {}, "office_runtime_command_unterminated_quote"},
        {"slatework", {}, "office_runtime_command_empty"},
        {"SLATEWORK.EXE", {}, "office_runtime_command_empty"},
        {"C:\\tools\\slatework.exe", {}, "office_runtime_command_empty"},
        {"/opt/bin/slatework", {}, "office_runtime_command_empty"},
        {"   ", {}, "office_runtime_command_empty"},
        {"slatework view a.docx", {"view", "a.docx"}},
        {"slatework slatework view", {"slatework", "view"}},
        {"slatework-old.exe view", {"slatework-old.exe", "view"}},
        {"\"slatework \" view", {"slatework ", "view"}},
        {"view\u3000a\u00A0b", {"view", "a", "b"}},
    };
    for (auto const& c : cases) {
        auto split = split_office_command_line(c.text);
        if (c.arguments.empty()) {
            ASSERT_FALSE(split) << c.text;
            EXPECT_EQ(split.error().kind(), AppErrorKind::InvalidInput);
            EXPECT_EQ(split.error().message(), c.failure) << c.text;
        } else {
            ASSERT_TRUE(split) << c.text << ": " << split.error().message();
            EXPECT_EQ(*split, c.arguments) << c.text;
        }
    }
}

TEST(OfficeCommandLine, ArgvArrays)
{
    auto strings = office_argv_strings(json{"view", "", " a "});
    ASSERT_TRUE(strings);
    EXPECT_EQ(*strings, (std::vector<std::string>{"view", "", " a "}));

    auto mixed = office_argv_strings(json{"view", 1, "x"});
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message(), "office_runtime_argv_must_be_string_array");

    auto only_name = strip_office_program_name({"Slatework"});
    ASSERT_FALSE(only_name);
    EXPECT_EQ(only_name.error().message(), "office_runtime_command_empty");
    EXPECT_FALSE(strip_office_program_name({}));
    auto kept = strip_office_program_name({"dir/..", "x"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u);
}

} // namespace
} // namespace tarvex::office_runtime
