// The chat commands end to end through tarvex-invoke: sessions, history, pre-flight and export.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }

TEST(ChatCommandsEndToEnd, SessionsLiveAcrossRuns)
{
    TempDir dir;
    auto data = dir.path() / "data";
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "名";
    auto first = invoke(data, {
        command("chat_create_session", {{"title", "100% done"}}),
        command("chat_create_session", {{"title", "100x done"}}),
        command("chat_create_session"),
        command("chat_list_sessions", {{"query", "0%"}}),
        command("chat_list_sessions", {{"query", 7}}),
    });
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(first.answers.size(), 5u) << first.err;
    auto percent = first.answers[0].at("ok").get<std::string>();
    auto untitled = first.answers[2].at("ok").get<std::string>();
    auto found = first.answers[3].at("ok");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("id"), percent);
    EXPECT_EQ(found[0].size(), 20u);
    EXPECT_TRUE(first.answers[4].at("err").is_string());

    auto second = invoke(data, {
        command("chat_rename_session", {{"sessionId", untitled}, {"title", " " + eighty + " "}}),
        command("chat_rename_session", {{"sessionId", untitled}, {"title", eighty + "x"}}),
        command("chat_rename_session", {{"sessionId", "unknown"}, {"title", "x"}}),
        command("chat_archive_session", {{"sessionId", percent}}),
        command("chat_list_archived_sessions"),
        command("chat_restore_session", {{"sessionId", percent}}),
        command("chat_list_sessions", {{"query", eighty}}),
        command("chat_load_history", {{"sessionId", untitled}, {"limit", 1000}}),
        command("chat_load_history", {{"sessionId", untitled}, {"limit", -1}}),
        command("chat_list_project_sessions", {{"projectId", "none"}}),
        command("chat_archive_session", {{"sessionId", "unknown"}}),
        command("chat_restore_session", {{"sessionId", "unknown"}}),
    });
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(second.answers.size(), 12u) << second.err;
    auto const& a = second.answers;
    EXPECT_EQ(a[0], json({{"ok", nullptr}}));
    EXPECT_EQ(code_of(a[1]), "TVX-STORAGE-4103");
    // An id that names no session is not an error for rename, archive or restore.
    EXPECT_EQ(a[2], json({{"ok", nullptr}}));
    EXPECT_EQ(a[3], json({{"ok", nullptr}}));
    ASSERT_EQ(a[4].at("ok").size(), 1u);
    EXPECT_EQ(a[4].at("ok")[0].at("id"), percent);
    EXPECT_EQ(a[5], json({{"ok", nullptr}}));
    ASSERT_EQ(a[6].at("ok").size(), 1u);
    EXPECT_EQ(a[6].at("ok")[0].at("title"), eighty);
    EXPECT_EQ(a[7], json({{"ok", json::array()}}));
    EXPECT_TRUE(a[8].at("err").is_string());
    EXPECT_EQ(a[9], json({{"ok", json::array()}}));
    EXPECT_EQ(a[10], json({{"ok", nullptr}}));
    EXPECT_EQ(a[11], json({{"ok", nullptr}}));
}

TEST(ChatCommandsEndToEnd, PreflightAndHeadlessExport)
{
    TempDir dir;
    auto notes = dir.path() / "notes.md";
    std::ofstream(notes) << "# notes";
    auto run = invoke(dir.path() / "data", {
        command("chat_preflight_attachments", {{"paths", {notes.string(), (dir.path() / "x.png").string()}}}),
        command("export_save_files", {{"files", json::array({{{"filename", "a.pdf"}, {"bytesBase64", "QQ=="}}})}}),
        command("export_save_files", {{"files", json::array()}}),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 3u) << run.err;
    auto items = run.answers[0].at("ok");
    EXPECT_EQ(items[0].at("mimeType"), "text/markdown");
    EXPECT_EQ(items[0].at("sizeBytes"), 7);
    EXPECT_EQ(items[1].at("errorCode"), "not_found");
    // Without a window the save dialog answers as dismissed: nothing is written.
    EXPECT_EQ(run.answers[1], json({{"ok", false}}));
    EXPECT_EQ(code_of(run.answers[2]), "TVX-FILE-4003");
}

} // namespace
} // namespace tarvex::testing
