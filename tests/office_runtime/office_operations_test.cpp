// The office actions end to end against the fake tool: paths kept to the project, outputs that
// must be new, the batch edit's rules and its proof that the copy is no worse, and the inspection
// cache.

#include <gtest/gtest.h>

#include "office_fixture.hpp"
#include "office_runtime/office_operations.hpp"
#include "office_runtime/office_process.hpp"

namespace tarvex::office_runtime::testing {
namespace {

// Each test sends a JSON input through one office action, waits for its result and compares the
// returned JSON or error text with the files left in the project folder. The setup installs the
// fake tool, points its log at the fixture's log file and writes two small documents, so the count
// of tool runs tells whether an action started the tool. Writing the switches replaces the whole
// switch file, log entry included, so the tests read that count before they set other switches.
// The batch rules and the error counter are called directly and need no installed tool.
class OfficeActions : public OfficeFixture {
protected:
    void SetUp() override
    {
        // The base adds the project folder to the allowed projects and points XDG_CACHE_HOME into
        // the temporary directory. Without it each path would be refused, and work_folder would
        // not be where the actions keep their files.
        OfficeFixture::SetUp();
        install();
        switches({{"SLATEWORK_FAKE_LOG", log.string()}});
        write_file(project / "a.docx", "document");
        write_file(project / "deck.pptx", "slides");
    }
    Result<json> act(std::string action, json input)
    {
        return run(runtime, execute_office_operations(std::move(input), app, projects, std::move(action)));
    }
    // "ok" stands for success, so refusals and successes fit in one table. The text comes from
    // format_app_error, which puts the error's kind in front of some codes: the message
    // "office_operations_count_invalid" stays bare, while an unknown action reads "非法输入:
    // unknown_office_operation".
    std::string failure(std::string action, json input)
    {
        auto done = act(std::move(action), std::move(input));
        return done ? "ok" : format_app_error(done.error());
    }
    // Built on the canonical folder, so a path in an expected message or in the tool's output
    // matches even where the temporary directory is reached through a symlink. An empty name gives
    // the project folder with a slash at its end.
    std::string path(std::string const& name) const { return (canonical_project / name).string(); }
    fs::path work_folder() const { return directory.path() / "cache" / "com.tarvex7.desktop" / "office-runtime"; }
};

// The same unknown action is reported in two ways: by its name while the installation is whole,
// and as a missing manifest once that is gone.
TEST_F(OfficeActions, TheToolIsCheckedBeforeTheActionIsNamed)
{
    EXPECT_EQ(failure("nothing", json::object()), "非法输入: unknown_office_operation");
    fs::remove(runtime_root / "linux-x64" / "office-runtime.json");
    fs::remove(tool);
    EXPECT_EQ(failure("nothing", json::object()), "office_runtime_manifest_missing");
    // This input names no document, yet route is held to the same installation check as the other
    // actions.
    EXPECT_EQ(failure("route", {{"format", "docx"}, {"operation", "edit"}}), "office_runtime_manifest_missing");
}

TEST_F(OfficeActions, RenderValidateAndTheirEdges)
{
    struct Case {
        std::string name;
        json input;
        std::string outcome;
    };
    // The content is a marker: if a refused render wrote to this file, the comparison after the
    // loop would no longer find "mine".
    write_file(project / "taken.html", "mine");
    fs::create_directories(project / "sub");
    // Several inputs break more than one rule, and the expected text fixes which is reported. An
    // existing folder with a slash is refused as an output that is not new, before the slash rule;
    // a folder outside the project is refused for its place. The last case asks for "SVG" in
    // capitals, which does not count as "svg", so the document is accepted and comes out as HTML.
    Case const cases[] = {
        {"svg of a document", {{"path", path("a.docx")}, {"outputPath", path("a.svg")}, {"format", "svg"}},
         "非法输入: office_render_svg_requires_pptx"},
        {"existing output", {{"path", path("a.docx")}, {"outputPath", path("taken.html")}},
         "非法输入: office_output_must_be_new_copy"},
        {"output is the input", {{"path", path("a.docx")}, {"outputPath", path("a.docx")}},
         "非法输入: office_output_must_be_new_copy"},
        {"output outside", {{"path", path("a.docx")}, {"outputPath", "/tmp/out.html"}},
         "安全沙箱违规: 路径不在已添加的本地项目内"},
        // A path that ends in '/' names a folder, never the file it once wrote under the folder's name.
        {"output a missing folder with a slash", {{"path", path("a.docx")}, {"outputPath", path("out") + "/"}},
         "IO 错误: 路径指向文件夹，写入需要文件名：" + path("out") + "/"},
        {"output an existing folder with a slash", {{"path", path("a.docx")}, {"outputPath", path("sub") + "/"}},
         "非法输入: office_output_must_be_new_copy"},
        {"output an existing folder", {{"path", path("a.docx")}, {"outputPath", path("sub")}},
         "非法输入: office_output_must_be_new_copy"},
        {"output a folder outside with a slash", {{"path", path("a.docx")}, {"outputPath", "/tmp/out/"}},
         "安全沙箱违规: 路径不在已添加的本地项目内"},
        {"html", {{"path", path("a.docx")}, {"outputPath", path("a.html")}, {"format", "SVG"}}, "ok"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure("render", c.input), c.outcome) << c.name;
    // The refusals must leave no trace: the existing file keeps its text, the missing folder is
    // not created and the existing one stays empty.
    EXPECT_EQ(read_file(project / "taken.html"), "mine");
    EXPECT_FALSE(fs::exists(project / "out"));
    EXPECT_TRUE(fs::is_empty(project / "sub"));
    EXPECT_NE(read_file(project / "a.html").find("</head>"), std::string::npos);

    switches({{"SLATEWORK_FAKE_SVG_STDOUT", "1"}});
    auto svg = act("render", {{"path", path("deck.pptx")}, {"outputPath", path("deck.svg")}, {"format", "svg"}});
    ASSERT_TRUE(svg) << format_app_error(svg.error());
    // The tool printed this SVG instead of writing it, so the reported size has to be that of the
    // file made from the printed text.
    EXPECT_EQ(svg->at("bytes"), read_file(project / "deck.svg").size());
    EXPECT_EQ(svg->at("engineVersion"), "0.9.0");

    // What a render prints takes the output's place only where the tool left the output empty and
    // printed more than white space: a written SVG stands beside a printed log line, and a tool
    // that wrote nothing and printed a line break fails with its own words.
    switches({{"SLATEWORK_FAKE_SVG_LOG", "rendered 1 slide\n"}});
    auto logged = act("render", {{"path", path("deck.pptx")}, {"outputPath", path("logged.svg")}, {"format", "svg"}});
    ASSERT_TRUE(logged) << format_app_error(logged.error());
    // The file holds the written SVG alone; the printed "rendered 1 slide" line is not mixed into
    // it.
    EXPECT_EQ(read_file(project / "logged.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    switches({{"SLATEWORK_FAKE_SVG_NONE", "1"}, {"SLATEWORK_FAKE_SVG_LOG", "\n"}});
    EXPECT_EQ(failure("render", {{"path", path("deck.pptx")}, {"outputPath", path("blank.svg")}, {"format", "svg"}}),
              "office_render_failed: nothing to render\n");
    EXPECT_FALSE(fs::exists(project / "blank.svg"));

    // What a render prints goes to its file or nowhere: past the bound on output that is parsed,
    // a printed SVG is the file, and a printed log is drained.
    auto const large = std::to_string(max_office_output_bytes + (4 << 20));
    // With the 16 MiB bound, large comes to 16 MiB + (4 << 20) bytes, which is 20 MiB. That is
    // well past the point where an answer held in memory for parsing would end the run.
    switches({{"SLATEWORK_FAKE_SVG_STDOUT", "1"}, {"SLATEWORK_FAKE_PRINT_BYTES", large}});
    auto large_svg = act("render", {{"path", path("deck.pptx")}, {"outputPath", path("large.svg")}, {"format", "svg"}});
    ASSERT_TRUE(large_svg) << format_app_error(large_svg.error());
    auto const written = read_file(project / "large.svg");
    EXPECT_GT(written.size(), max_office_output_bytes);
    EXPECT_EQ(large_svg->at("bytes"), written.size());
    // Both ends are checked because a copy cut off at the bound would still begin with the right
    // tag and still have a plausible size.
    EXPECT_TRUE(written.starts_with("<svg") && written.ends_with("--></svg>\n"));
    switches({{"SLATEWORK_FAKE_PRINT_BYTES", large}});
    EXPECT_EQ(failure("render", {{"path", path("a.docx")}, {"outputPath", path("logged.html")}}), "ok");
    // The iterator skips the entries "." and "..", so a name that starts with a dot is a real file
    // that a render left behind.
    for (auto const& entry : fs::directory_iterator(project))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left beside the output: " << entry.path();

    switches({{"SLATEWORK_FAKE_EXIT", "4"}});
    // The tool said nothing on its way out, so the code is followed by a colon, a space and no
    // further words.
    EXPECT_EQ(failure("render", {{"path", path("a.docx")}, {"outputPath", path("b.html")}}), "office_render_failed: ");
    EXPECT_FALSE(fs::exists(project / "b.html")) << "the claimed output goes after a failed run";

    // An empty object clears the exit code set above; otherwise the validation below would fail as
    // well.
    switches(json::object());
    auto validated = act("validate", {{"path", path("a.docx")}});
    ASSERT_TRUE(validated);
    // The tool's answer is passed on whole under "result", here {"data":{"errorCount":0}}, and is
    // not reduced to a count.
    EXPECT_EQ(validated->at("result"), json({{"data", {{"errorCount", 0}}}}));
    // A path of nothing but white space is treated as one that was not given.
    EXPECT_EQ(failure("validate", {{"path", " "}}), "非法输入: 缺少 path");
}

TEST_F(OfficeActions, TheFreeCommandLineKeepsItsPathsInside)
{
    struct Case {
        std::string name;
        json input;
        std::string outcome;
    };
    // An argv that is present must be an array of strings; an empty one falls back to command,
    // whose leading program name does not count as an argument. Paths are looked for in plain
    // arguments and after the "=" of an option, so "--out=/etc/x.html" is refused for
    // "/etc/x.html". A relative path needs a cwd to be resolved against, and the place it resolves
    // to must lie in a project.
    Case const cases[] = {
        {"a number in argv", {{"argv", json::array({"view", 3})}}, "非法输入: office_runtime_argv_must_be_string_array"},
        {"argv of the wrong type", {{"argv", "view"}}, "非法输入: office_runtime_argv_must_be_string_array"},
        {"nothing to run", {{"argv", json::array()}}, "非法输入: 缺少 command"},
        {"only the program", {{"command", "slatework"}}, "非法输入: office_runtime_command_empty"},
        {"a file outside", {{"argv", json::array({"view", "/etc/hostname"})}}, "安全沙箱违规: 路径不在已添加的本地项目内"},
        {"an option's value outside", {{"argv", json::array({"view", "--out=/etc/x.html"})}}, "安全沙箱违规: 路径不在已添加的本地项目内"},
        {"relative path without a folder", {{"argv", json::array({"view", "../a.docx"})}},
         "非法输入: office_runtime_working_directory_invalid"},
        {"relative path out of the folder", {{"argv", json::array({"view", "../../x.docx"})}, {"cwd", canonical_project.string()}},
         "安全沙箱违规: 路径不在已添加的本地项目内"},
        {"folder outside", {{"argv", json::array({"cwd"})}, {"cwd", "/tmp"}}, "安全沙箱违规: 路径不在已添加的本地项目内"},
        {"folder is a file", {{"argv", json::array({"cwd"})}, {"cwd", path("a.docx")}}, "非法输入: office_runtime_working_directory_invalid"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure("slatework", c.input), c.outcome) << c.name;
    // The first case started the probe and the later ones used its kept result, so none of the ten
    // refused command lines reached the tool.
    EXPECT_EQ(tool_runs(), 1u) << "only the version probe ran";

    // The command text is split into the program name and one argument, "cwd". The folder is given
    // with a slash at its end, and the tool still reports the canonical folder without it.
    auto in_folder = act("slatework", {{"argv", json::array()}, {"command", "slatework cwd"}, {"cwd", path("")}});
    ASSERT_TRUE(in_folder) << format_app_error(in_folder.error());
    EXPECT_EQ(in_folder->at("stdout"), canonical_project.string() + "\n");
    // With no cwd given, the run gets a folder of its own, whose name the tool prints.
    auto scratch = act("slatework", {{"argv", json::array({"cwd"})}});
    ASSERT_TRUE(scratch);
    auto scratch_text = scratch->at("stdout").get<std::string>();
    // The printed path ends in a line break, which has to be cut off before the text can be used
    // as a path.
    fs::path const scratch_folder = scratch_text.substr(0, scratch_text.find('\n'));
    EXPECT_TRUE(scratch_folder.filename().string().starts_with("tarvex-scratch-office-run-")) << scratch_folder;
    EXPECT_FALSE(fs::exists(scratch_folder)) << "the run's own folder is removed";

    switches({{"SLATEWORK_FAKE_EXIT", "2"}});
    // An exit code other than zero is a result here and not an error, unlike in render. The
    // time-out may be a fraction of a second count.
    auto failed = act("slatework", {{"argv", json::array({"view", path("a.docx"), "text"})}, {"timeoutSeconds", 1.5}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->at("success"), false);
    EXPECT_EQ(failed->at("exitCode"), 2);
}

TEST(OfficeBatchRules, OperationListsAndReports)
{
    // Wraps inner in depth objects, each under the key "a": nested(2, {"n":1}) gives
    // {"a":{"a":{"n":1}}}.
    auto nested = [](int depth, json inner) {
        for (int i = 0; i < depth; ++i)
            inner = json{{"a", std::move(inner)}};
        return inner;
    };
    json const set{{"command", "set"}};
    struct Case {
        std::string name;
        json operations;
        std::string code; // empty: accepted
    };
    // For the depth cases, count the operation as level 0 and its props as level 1. nested(15,
    // ...) puts the number at level 17 and passes; nested(16, ...) puts it at level 18 and is
    // refused. An empty object at level 17 passes because nothing lies below it. Commands are
    // compared with their case, and the list is judged in order, so the first bad entry gives the
    // code.
    Case const cases[] = {
        {"none", json::array(), "office_operations_count_invalid"},
        {"500", json(std::vector<json>(500, set)), ""},
        {"501", json(std::vector<json>(501, set)), "office_operations_count_invalid"},
        {"capital Set", json::array({json{{"command", "Set"}}}), "office_operation_command_invalid"},
        {"empty object", json::array({json::object()}), "office_operation_command_invalid"},
        {"a text", json::array({"set"}), "office_operation_must_be_object"},
        {"a key value", json::array({json{{"command", "add"}, {"value", 1}}}), "office_operation_field_invalid"},
        {"first bad wins", json::array({json{{"command", "x"}}, "y"}), "office_operation_command_invalid"},
        {"depth 16", json::array({json{{"command", "set"}, {"props", nested(15, {{"n", 1}})}}}), ""},
        {"depth 17", json::array({json{{"command", "set"}, {"props", nested(16, {{"n", 1}})}}}), "office_operation_too_deep"},
        {"17 objects around an empty one", json::array({json{{"command", "set"}, {"props", nested(16, json::object())}}}), ""},
    };
    for (auto const& c : cases) {
        auto checked = validate_office_operations(c.operations);
        EXPECT_EQ(checked ? std::string() : checked.error().message(), c.code) << c.name;
    }
    struct Report {
        json report;
        std::uint64_t errors;
    };
    // The count is found through two nested "data" objects. An "errors" value that is not an array
    // gives way to "errorCount", and an array counts by its length. A negative or fractional
    // number, even 2.0, counts as 0, as does a report with neither key.
    Report const reports[] = {
        {json::parse(R"({"data": {"data": {"errorCount": 3}}})"), 3}, {json::parse(R"({"errors": "x", "errorCount": 2})"), 2},
        {json::parse(R"({"errorCount": -1})"), 0}, {json::parse(R"({"errors": [{}, {}]})"), 2},
        {json::parse(R"({"errorCount": 2.0})"), 0}, {json::parse(R"({"data": 4})"), 0},
    };
    for (auto const& r : reports)
        EXPECT_EQ(count_validation_errors(r.report), r.errors) << r.report.dump();
}

TEST_F(OfficeActions, ABatchEditProvesItsCopy)
{
    // The input is the same document each time, so the output's extension alone decides whether
    // the formats agree.
    auto edit = [&](std::string output, json operations) {
        return act("batch_edit", {{"inputPath", path("a.docx")}, {"outputPath", path(output)}, {"operations", std::move(operations)}});
    };
    auto const add = [](std::string text) { return json{{"command", "add"}, {"props", {{"text", text}}}}; };
    // Preparing first puts the version probe into the log before the count is taken. Otherwise a
    // refused edit that starts no tool of its own could still raise the count.
    ASSERT_TRUE(run(runtime, prepare_office_runtime(app)));
    auto const runs_before = tool_runs();
    auto refused = edit("b.docx", json(std::vector<json>(501, add(""))));
    EXPECT_EQ(refused.error().message(), "office_operations_count_invalid");
    EXPECT_EQ(tool_runs(), runs_before);
    EXPECT_EQ(edit("b.xlsx", json::array({add("")})).error().message(), "office_output_format_mismatch");

    // The extension is compared without regard to case, and the file keeps the spelling it was
    // given.
    auto done = edit("b.DOCX", json::array({add(" more")}));
    ASSERT_TRUE(done) << format_app_error(done.error());
    // The fake appends the added text to the copy, "document" + " more", while the source stays as
    // it was.
    EXPECT_EQ(read_file(project / "b.DOCX"), "document more");
    EXPECT_EQ(read_file(project / "a.docx"), "document");
    EXPECT_EQ(done->at("batch").at("applied"), 1);
    EXPECT_EQ(done->at("validation"), json({{"data", {{"errorCount", 0}}}}));

    // The source validates with 0 errors, and this text makes the copy validate with more. The
    // edit is then refused as a whole and its output removed, although the batch itself was
    // applied.
    auto worse = edit("c.docx", json::array({add("ERR")}));
    EXPECT_EQ(format_app_error(worse.error()), "office_validation_regression");
    EXPECT_FALSE(fs::exists(project / "c.docx"));

    // The switch carries the source's own path, so the source changes while the edit runs. A
    // comparison of the copy with it would then prove nothing, and the edit must be refused.
    switches({{"SLATEWORK_FAKE_CHANGE", (project / "a.docx").string()}});
    auto changed = edit("d.docx", json::array({add("x")}));
    EXPECT_EQ(format_app_error(changed.error()), "安全沙箱违规: office_source_changed");

    // Each run of the tool now fails, and the first one an edit makes is the validation of its
    // input. The version probe does not fail before it, because its result was kept from the
    // preparation above.
    switches({{"SLATEWORK_FAKE_EXIT", "5"}});
    EXPECT_TRUE(edit("e.docx", json::array({add("x")})).error().message().starts_with("office_input_validation_failed"));
    EXPECT_FALSE(fs::exists(project / "e.docx"));

    // By now one edit has succeeded and others have failed at different stages, so this covers the
    // clean-up on each of those ways out. A match adds true, which counts as 1.
    std::size_t left = 0;
    for (auto const& entry : fs::directory_iterator(work_folder()))
        left += entry.path().filename().string().starts_with("batch-");
    EXPECT_EQ(left, 0u) << "no operations file outlives its batch";
}

TEST_F(OfficeActions, InspectionAnswersFromItsCache)
{
    auto inspect = [&](json mode) {
        json input{{"path", path("a.docx")}};
        if (!mode.is_null())
            input["mode"] = mode;
        return act("inspect", input);
    };
    auto first = inspect("text");
    ASSERT_TRUE(first) << format_app_error(first.error());
    EXPECT_EQ(first->at("cacheHit"), false);
    EXPECT_EQ(first->at("result").at("mode"), "text");
    // Taken after the miss, so the count already holds the probe and the view that filled the
    // cache.
    auto const runs = tool_runs();
    auto second = inspect("text");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("cacheHit"), true);
    // A hit reports no time at all, not the time the first view took.
    EXPECT_EQ(second->at("elapsedMs"), 0);
    EXPECT_EQ(second->at("result"), first->at("result"));
    EXPECT_EQ(tool_runs(), runs) << "a hit starts no tool";

    // A cache file that does not parse is a miss, and the fresh view replaces it.
    auto const text_file = *office_runtime_parse_cache_path(app, project / "a.docx", "0.9.0", "text");
    write_file(text_file, "{broken");
    EXPECT_EQ(inspect("text")->at("cacheHit"), false);
    // The file keeps the bare result; cacheHit and elapsedMs belong to the answer and are not
    // stored.
    EXPECT_EQ(json::parse(read_file(text_file)), first->at("result"));

    // Modes are compared with their case, so "TEXT" is unknown and gets the outline view. It is
    // stored under the mode as written, which is why asking for "outline" next is still a miss.
    auto upper = inspect("TEXT");
    EXPECT_EQ(upper->at("cacheHit"), false);
    EXPECT_EQ(upper->at("result").at("mode"), "outline");
    EXPECT_EQ(inspect("outline")->at("cacheHit"), false) << "its own key";

    // The content stays the same and a "text" result is stored, so the new time alone causes the
    // miss.
    fs::last_write_time(project / "a.docx", fs::last_write_time(project / "a.docx") + std::chrono::seconds(5));
    EXPECT_EQ(inspect("text")->at("cacheHit"), false) << "a new modification time";

    auto const parse = work_folder() / "parse";
    // A folder among the cache files must neither be counted nor removed when old results are
    // cleared.
    fs::create_directories(parse / "folder");
    auto const old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // The files are a day old and one second apart, old-1000 being the oldest, so the order in
    // which they have to go is fixed.
    for (int i = 0; i < 256; ++i) {
        auto file = parse / ("old-" + std::to_string(1000 + i) + ".json");
        write_file(file, "{}");
        fs::last_write_time(file, old + std::chrono::seconds(i));
    }
    // Four results are stored already: "text" for each of the two modification times, "TEXT" and
    // "outline". This one is the fifth, so 256 + 5 = 261 files, and a limit of 256 removes
    // old-1000 to old-1004.
    ASSERT_TRUE(inspect("stats"));
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(parse))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 256u);
    EXPECT_FALSE(fs::exists(parse / "old-1000.json"));
    EXPECT_FALSE(fs::exists(parse / "old-1004.json")) << "five real results pushed out the five oldest";
    EXPECT_TRUE(fs::exists(parse / "old-1005.json"));
    EXPECT_TRUE(fs::is_directory(parse / "folder"));
}

TEST_F(OfficeFixture, ParseCacheNamesFollowContentTimeVersionAndMode)
{
    auto const document = project / "a.docx";
    write_file(document, "document");
    auto name = [&](std::string_view version, std::string_view mode) {
        auto named = office_runtime_parse_cache_path(app, document, version, mode);
        EXPECT_TRUE(named);
        // An error has no path to read, so the helper records the failure and returns an empty
        // name instead.
        return named ? named->filename().string() : std::string();
    };
    auto const base = name("0.9.0", "text");
    EXPECT_EQ(base.size(), 64u + 5u);
    EXPECT_TRUE(base.ends_with(".json"));
    // The first character that is not a lower-case hex digit is the dot at position 64, so the
    // whole stem is digits.
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(name("0.9.0", "text"), base);
    EXPECT_NE(name("1.0.0", "text"), base);
    EXPECT_NE(name("0.9.0", "outline"), base);
    fs::last_write_time(document, fs::last_write_time(document) + std::chrono::seconds(1));
    EXPECT_NE(name("0.9.0", "text"), base);
    // The name depends on the document's modification time, so a missing document gives an error
    // and no name.
    EXPECT_EQ(office_runtime_parse_cache_path(app, project / "missing.docx", "v", "m").error().kind(), AppErrorKind::Io);
}

} // namespace
} // namespace tarvex::office_runtime::testing
