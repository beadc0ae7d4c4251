// The diagnostics log bundle: both files in order, every line redacted again, non-JSON lines
// wrapped, the 10 MiB payload limit, and a gzip stream that decodes to the payload and hashes to
// its digest, byte for byte the same on every run.

#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bug_report/log_bundle.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string gunzip(std::string const& compressed)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    std::string out;
    char buffer[1 << 16];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

std::string decoded(bug_report::DiagnosticsLogBundle const& bundle)
{
    auto bytes = base64_decode(bundle.content_base64);
    EXPECT_TRUE(bytes);
    std::string compressed(bytes->begin(), bytes->end());
    EXPECT_EQ(compressed.size(), bundle.compressed_bytes);
    EXPECT_EQ(hex_lower(sha256(compressed)), bundle.sha256);
    // The header: no name, time 0, OS byte 255.
    EXPECT_EQ(static_cast<unsigned char>(compressed[3]), 0u);
    EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(compressed[9]), 255u);
    return gunzip(compressed);
}

std::vector<std::string> lines_of(std::string const& payload)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < payload.size()) {
        auto end = payload.find('\n', at);
        lines.push_back(payload.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(LogBundle, OlderGenerationFirstEveryLineRedactedAgain)
{
    TempDirectory folder("tarvex-bundle");
    write(folder.path() / "tarvex-diagnostics.1.log",
          R"({"timestamp":"2026-07-31T10:30:45.123+00:00","message":"mail a@b.io","fields":{"error":{"x":1},"n":2}})"
          "\r\nnot json at /home/alice\n\n");
    write(folder.path() / "tarvex-diagnostics.log", "42\n\"token=abc\"");
    auto first = bug_report::export_diagnostics_bundle_from(folder.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->encoding, "gzip+base64+jsonl");
    EXPECT_EQ(first->file_count, 2u);
    EXPECT_EQ(first->line_count, 5u);
    EXPECT_FALSE(first->truncated);
    auto payload = decoded(*first);
    EXPECT_EQ(payload.size(), first->source_bytes);
    auto lines = lines_of(payload);
    std::vector<std::string> const expected = {
        R"({"fields":{"error":"[REDACTED_USER_DATA]","n":2},"message":"mail [REDACTED_EMAIL]","timestamp":"2026-07-31T10:30:45.123+00:00"})",
        R"({"message":"not json at [REDACTED_PATH]"})",
        R"({"message":""})",
        "42",
        R"("token=[REDACTED]")",
    };
    EXPECT_EQ(lines, expected);

    // The same files give the same bytes.
    auto second = bug_report::export_diagnostics_bundle_from(folder.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->content_base64, first->content_base64);
    EXPECT_EQ(bug_report::serialize_diagnostics_log_bundle(*second).dump(),
              bug_report::serialize_diagnostics_log_bundle(*first).dump());
}

TEST(LogBundle, PayloadStopsAtTenMebibytesWithoutCuttingALine)
{
    TempDirectory folder("tarvex-bundle");
    // One line of the older file is too long on its own; the current file's lines fill the rest.
    std::string const line = "\"" + std::string(1023, 'a') + "\""; // 1025 bytes, 1026 with its line feed
    std::string current;
    for (std::size_t i = 0; i < bug_report::bundle_payload_limit / 1026 + 10; ++i)
        current += line + "\n";
    // Each text is capped by the redaction, so the long line is an array of many texts.
    std::string long_line = "[";
    for (int i = 0; i < 700; ++i)
        long_line += (i ? ",\"" : "\"") + std::string(15'000, 'b') + "\"";
    long_line += "]";
    write(folder.path() / "tarvex-diagnostics.1.log", long_line + "\n\"short\"\n");
    write(folder.path() / "tarvex-diagnostics.log", current);
    auto bundle = bug_report::export_diagnostics_bundle_from(folder.path());
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->truncated);
    EXPECT_EQ(bundle->file_count, 2u);
    EXPECT_EQ(bundle->line_count, bug_report::bundle_payload_limit / 1026);
    EXPECT_LE(bundle->source_bytes, bug_report::bundle_payload_limit);
    auto payload = decoded(*bundle);
    EXPECT_EQ(payload.size(), bundle->source_bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '\n')), bundle->line_count);
    // The refused long line also ended its file: "short" never came.
    EXPECT_EQ(payload.find("short"), std::string::npos);
}

TEST(LogBundle, MissingFilesAndDirectory)
{
    TempDirectory folder("tarvex-bundle");
    write(folder.path() / "tarvex-diagnostics.log", "ok\xFF\n");
    auto bundle = bug_report::export_diagnostics_bundle_from(folder.path());
    ASSERT_TRUE(bundle);
    // Not UTF-8: skipped and not counted, like the missing older generation.
    EXPECT_EQ(bundle->file_count, 0u);
    EXPECT_EQ(bundle->line_count, 0u);
    EXPECT_EQ(decoded(*bundle), "");

    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", " ", 1);
    ::setenv("XDG_STATE_HOME", "", 1);
    auto saved_home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string();
    ::unsetenv("HOME");
    auto none = bug_report::export_diagnostics_bundle();
    ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("TARVEX_DIAGNOSTIC_LOG_DIR");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "诊断日志目录不可用");
}

} // namespace
} // namespace tarvex::testing
