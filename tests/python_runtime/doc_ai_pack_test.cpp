// The doc-ai pack that scripts/build_doc_ai_pack.sh builds: it installs like any signed pack
// and answers the runner's calls.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/signing.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::write_file;

TEST(DocAiPack, BuiltPackInstallsAndAnswersHealthAndPdfText)
{
    tarvex::testing::TempDirectory directory;
    auto out = directory.path() / "out";
    auto script = fs::path(TARVEX_SOURCE_DIR) / "scripts" / "build_doc_ai_pack.sh";
    ASSERT_EQ(std::system(("'" + script.string() + "' '" + out.string() + "' >/dev/null").c_str()), 0);
    auto pack = out / "doc-ai-1.0.0-linux-x86_64.tar.gz";
    auto facts = nlohmann::json::parse(read_file(out / "doc-ai-1.0.0.json"));

    auto data = directory.path() / "data";
    ComponentPlatform platform;
    platform.url = "https://example.test/doc-ai.tar.gz";
    platform.sha256 = facts.at("sha256").get<std::string>();
    platform.size = facts.at("size").get<std::uint64_t>();
    platform.signature = facts.at("signature").get<std::string>();
    ComponentInstallSettings settings;
    settings.signing_key = built_in_signing_key();
    auto received = install::digest_file(pack);
    ASSERT_TRUE(received.has_value()) << received.error().message();
    auto installed = verify_and_install_component(data, "doc-ai", "1.0.0", "linux-x86_64", platform, pack, *received,
                                                  settings);
    ASSERT_TRUE(installed.has_value()) << installed.error().message();

    // The dedicated Python: a pointer to Debian's interpreter.
    auto root = data / "runtimes" / "python";
    fs::create_directories(root / "installations" / "py" / "bin");
    fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
    write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
    Runtime runtime{2, 2};
    shell::AppServices services;
    services.runtime = &runtime;
    services.data_dir = data;
    shell::AppHandle app(std::move(services));

    auto health = run(runtime, run_python_component(app, "doc-ai", "doc-ai", "health", "health"));
    ASSERT_TRUE(health.has_value()) << health.error().message();
    EXPECT_TRUE(health->success) << health->stderr_bytes;

    auto pdf = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "small.pdf";
    auto text = run(runtime, run_doc_ai_pdf_text(app, pdf.string()));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    ASSERT_TRUE(text->success) << text->stderr_bytes;
    auto document = parse_component_output("pdf-text", *text);
    ASSERT_TRUE(document.has_value()) << document.error().message();
    EXPECT_EQ(document->at("pages").size(), 1u);
    EXPECT_EQ(document->at("text"), "Hello pack\n");

    // A .docx made with Debian's python-docx comes back as Markdown through pandoc.
    auto docx = directory.path() / "small.docx";
    auto make = "/usr/bin/python3 -c \"import sys, docx; d = docx.Document(); d.add_heading('Pack heading', 1); "
                "d.add_paragraph('Some text.'); d.save(sys.argv[1])\" '" + docx.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto markdown = run(runtime, run_python_component(app, "doc-ai", "doc-ai", "markitdown", docx.string()));
    ASSERT_TRUE(markdown.has_value()) << markdown.error().message();
    ASSERT_TRUE(markdown->success) << markdown->stderr_bytes;
    EXPECT_NE(markdown->stdout_bytes.find("# Pack heading"), std::string::npos) << markdown->stdout_bytes;
    EXPECT_NE(markdown->stdout_bytes.find("Some text."), std::string::npos) << markdown->stdout_bytes;

    // What Word keeps as styled paragraphs of the document, pandoc's reader takes for metadata:
    // each one reaches the text where the document has it, a title or subtitle as a heading.
    struct Case {
        char const* label;
        char const* make; // python-docx statements on the document d
        char const* markdown;
    };
    Case const cases[] = {
        {"a title", "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\nPack the kitchen first.\n"},
        {"a title and a subtitle",
         "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('From Berlin to Lyon', style='Subtitle'); "
         "d.add_heading('Week one', 1); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\n## From Berlin to Lyon\n\n# Week one\n\nPack the kitchen first.\n"},
        {"authors, a date and an abstract",
         "[d.styles.add_style(n, 1) for n in ('Author', 'Date', 'Abstract')]; "
         "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('Ann Lee', style='Author'); "
         "d.add_paragraph('Bo Chen', style='Author'); d.add_paragraph('1 May 2027', style='Date'); "
         "d.add_paragraph('How we move.', style='Abstract'); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\nAnn Lee\n\nBo Chen\n\n1 May 2027\n\nHow we move.\n\nPack the kitchen first.\n"},
        {"the document's properties are no text",
         "d.core_properties.title = 'Kept aside'; d.add_paragraph('Only a body.')", "Only a body.\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const made = directory.path() / "made.docx";
        auto const script = std::string("import sys, docx; d = docx.Document(); ") + c.make + "; d.save(sys.argv[1])";
        ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\" '" + made.string() + "'").c_str()), 0);
        auto converted = run(runtime, run_python_component(app, "doc-ai", "doc-ai", "markitdown", made.string()));
        ASSERT_TRUE(converted.has_value()) << converted.error().message();
        ASSERT_TRUE(converted->success) << converted->stderr_bytes;
        EXPECT_EQ(converted->stdout_bytes, c.markdown);
    }
}

} // namespace
} // namespace tarvex::python_runtime
