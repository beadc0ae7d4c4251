// The manager's pure rules, each as a table of cases: the output classification, the allowed
// sender, the phases, the option lines, the configuration text, the search path, the QR image
// and the set-up's result in the connector's configuration.

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "im_runtime/manager/im_records.hpp"
#include "support/temp_database.hpp"

namespace tarvex::im_runtime {
namespace {

namespace fs = std::filesystem;

// Classification looks for the first marker, a bare word or a level= value in either case, and
// only an error marker leads on to a search for the cause. So "error then warn config" is a
// configuration error, while "warn then error config" stops at the warning. Text without a marker,
// blank lines included, is a plain runtime_event.
TEST(ImRecords, OutputLinesAreClassifiedByWholeTokens)
{
    struct Case {
        std::string_view line;
        std::string_view category;
    } const cases[] = {
        {"", "runtime_event"},
        {" \t ", "runtime_event"},
        {"time=1 level=WARN msg=x", "runtime_warning"},
        {"warn: disk low", "runtime_event"},          // the token is "warn:", not a marker
        {"ERROR: something", "runtime_event"},
        {"level=error msg=\"bind: address already in use\"", "address_in_use"},
        {"ERROR unauthorized request", "authentication"},
        {"error Invalid Token given", "authentication"},
        {"error FORBIDDEN", "authentication"},
        {"error bad CONFIG file", "configuration"},
        {"error something else", "runtime_error"},
        {"warn then error config", "runtime_warning"},  // the first marker decides
        {"error then warn config", "configuration"},
        {"errors everywhere", "runtime_event"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(classify_cc_connect_output(c.line), c.category) << c.line;
}

// The sender is trimmed first and then judged as one single name: separators, inner white space,
// quotes and control characters are refused, and so is a lone "*", though "user*" may pass. The
// limit of 256 counts bytes: in the mixed case 85 + 86 + 80 letters and two characters of three
// bytes make 257.
TEST(ImRecords, AllowedSenderValidation)
{
    // The literal "a\x7f" "b" is written in two parts because a hex escape takes in every hex
    // digit after it, and b is one.
    struct Case {
        std::string user_id;
        std::optional<std::string> accepted;
    } const cases[] = {
        {" u1 ", "u1"},
        {"\u3000u1\u3000", "u1"}, // ideographic space is white space
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::nullopt},
        {std::string(85, 'a') + "\u4e2d" + std::string(86, 'b') + "\u4e2d" + std::string(80, 'c'), std::nullopt}, // 253 characters, 257 bytes
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"*", std::nullopt},
        {",", std::nullopt},
        {"a,b", std::nullopt},
        {"a b", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\"b", std::nullopt},
        {"a'b", std::nullopt},
        {"a\u3000b", std::nullopt},
        {"a\x7f" "b", std::nullopt},
        {"user*", "user*"},
    };
    for (auto const& c : cases) {
        auto validated = validate_im_allow_from(c.user_id);
        if (c.accepted) {
            ASSERT_TRUE(validated) << c.user_id;
            EXPECT_EQ(*validated, *c.accepted);
        } else {
            // Whatever the reason, a refusal has the same kind and message, so callers can tell
            // that the sender is invalid but not why.
            ASSERT_FALSE(validated) << c.user_id;
            EXPECT_EQ(validated.error().kind(), AppErrorKind::InvalidInput);
            EXPECT_EQ(validated.error().message(), "im_runtime_allow_from_invalid");
        }
    }
}

// Builds an account with a fixed id and provider. The platform keeps its default, so a test that
// needs Lark sets it afterwards. Passing {} as the configuration gives JSON null, not an empty
// object.
ImAccount account(std::string status, bool configured, json config)
{
    ImAccount a;
    a.id = "cc-connect-wechat";
    a.provider = "cc-connect";
    a.status = std::move(status);
    a.configured = configured;
    a.config = std::move(config);
    return a;
}

// The account's own state comes before the process: no account or "unbound" is Disconnected even
// while the connector runs, and a stored error or a missing configuration wins next. After that
// the sender list has to name somebody, and then the running process makes the difference between
// Connected and Failed.
TEST(ImRecords, PhasesFollowTheAccountAndTheProcess)
{
    // allow_from is read as a comma list. Empty parts are skipped, so " a , , b " still names two
    // senders and " , " names none; a "*" anywhere in the list, as in "a,*", voids it, and so does
    // a value that is not a string.
    struct Case {
        std::optional<ImAccount> account;
        bool runs;
        ImConnectionPhase phase;
    } const cases[] = {
        {std::nullopt, true, ImConnectionPhase::Disconnected},
        {account("unbound", true, {{"allow_from", "u1"}}), true, ImConnectionPhase::Disconnected},
        {account("error", true, {}), true, ImConnectionPhase::Failed},
        {account("needs_reconnect", true, {}), true, ImConnectionPhase::NeedsReconnect},
        {account("connected", false, {{"allow_from", "u1"}}), true, ImConnectionPhase::NeedsReconnect},
        {account("connected", true, {{"allow_from", "*"}}), true, ImConnectionPhase::NeedsAuthorization},
        {account("connected", true, {{"allow_from", " , "}}), true, ImConnectionPhase::NeedsAuthorization},
        {account("connected", true, {{"allow_from", "a,*"}}), true, ImConnectionPhase::NeedsAuthorization},
        {account("connected", true, {{"allow_from", 5}}), true, ImConnectionPhase::NeedsAuthorization},
        {account("connected", true, {{"allow_from", " a , , b "}}), true, ImConnectionPhase::Connected},
        {account("connected", true, {{"allow_from", "a"}}), false, ImConnectionPhase::Failed},
    };
    for (auto const& c : cases)
        EXPECT_EQ(derive_im_connection_phase(c.account ? &*c.account : nullptr, c.runs), c.phase)
            << (c.account ? c.account->status + " " + c.account->config.dump() : "none");
}

// Options become TOML lines sorted by key, whatever order they were given in. Booleans, numbers,
// strings and lists of strings are written; null, nested objects and mixed lists are left out
// without an error. Strings are escaped, so a quote or newline inside a value cannot end its line.
TEST(ImRecords, OptionLines)
{
    // A key that is not a plain TOML name has to be quoted: bare, a.b would mean a key b inside a
    // table a, and a newline in a key would start a line of its own.
    struct Case {
        json options;
        std::string lines;
    } const cases[] = {
        {json::object(), ""},
        {{{"b", true}, {"a", 1.5}, {"c", "x"}}, "a = 1.5\nb = true\nc = \"x\"\n"},
        {{{"list", {"a", "b"}}, {"empty", json::array()}}, "empty = []\nlist = [\"a\", \"b\"]\n"},
        {{{"n", nullptr}, {"o", json::object()}, {"mixed", {"a", 1}}}, ""},
        {{{"allow_from", "say \"hi\" \\ \n"}}, "allow_from = \"say \\\"hi\\\" \\\\ \\n\"\n"},
        {{{"c\x01", "x"}}, "\"c\\u0001\" = \"x\"\n"},
        // A key that would open a table of its own is quoted.
        {{{"x = 1\n[management]\nenabled", true}}, "\"x = 1\\n[management]\\nenabled\" = true\n"},
        {{{"a.b", 1}}, "\"a.b\" = 1\n"},
    };
    for (auto const& c : cases) {
        std::string out;
        append_platform_options(out, c.options);
        EXPECT_EQ(out, c.lines) << c.options.dump();
    }
    std::string out;
    // Options that are not an object add nothing, and the text built so far is left as it was.
    append_platform_options(out, json::array({1}));
    EXPECT_EQ(out, "");
}

TEST(ImRecords, ConfigurationTextSelectsTheServedAccounts)
{
    // No accounts and no open window, so the result is the fixed part that each later
    // configuration starts with.
    ConnectorConfigInput input{"/d/data", "/home/u", "/d/runtime/tarvex-acp-bridge.mjs", {}, std::nullopt};
    auto base = connector_config_text(input);
    std::vector<std::string> lines;
    // Cuts the text at each newline; next is set inside the condition. A tail without a newline
    // would be dropped, so the count of 28 is a count of ended lines.
    for (std::size_t at = 0, next; (next = base.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(base.substr(at, next - at));
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(lines[0], "language = \"zh\"");
    EXPECT_EQ(lines[1], "data_dir = \"/d/data\"");
    // A fixed line of the base text, present before any account is considered.
    EXPECT_EQ(lines[12], "disabled_commands = [\"shell\", \"restart\", \"upgrade\", \"commands\", \"cron\", \"timer\", \"relay\"]");
    EXPECT_EQ(lines[18], "work_dir = \"/home/u\"");
    EXPECT_EQ(lines[20], "args = [\"/d/runtime/tarvex-acp-bridge.mjs\"]");

    auto lark = account("connected", true, {{"allow_from", "u1"}, {"z", 1}});
    lark.platform = ImPlatform::Lark;
    auto wechat = account("connected", true, {{"allow_from", "*"}});
    auto unconfigured = account("connected", false, {{"allow_from", "u2"}});
    unconfigured.platform = ImPlatform::Lark;
    // One account of each sort: lark is configured and names a sender, wechat allows only "*", and
    // the last names a sender but is not configured. Only the first may appear.
    input.accounts = {lark, wechat, unconfigured};
    // The secrets come first, as references to variables, followed by the account's own options in
    // key order. Lark's table is called feishu here, and an option with no special meaning, z, is
    // passed through.
    EXPECT_EQ(connector_config_text(input),
              base + "\n[[projects.platforms]]\ntype = \"feishu\"\n\n[projects.platforms.options]\n"
                     "app_id = \"${TARVEX_CC_FEISHU_APP_ID}\"\napp_secret = \"${TARVEX_CC_FEISHU_APP_SECRET}\"\n"
                     "allow_from = \"u1\"\nz = 1\n");
    // An open window for a platform lets its account in although its sender is still "*". The
    // account is written with that "*", after the tables already there.
    input.window = ImPlatform::Wechat;
    EXPECT_TRUE(connector_config_text(input).ends_with("type = \"weixin\"\n\n[projects.platforms.options]\n"
                                                       "token = \"${TARVEX_CC_WEIXIN_TOKEN}\"\nallow_from = \"*\"\n"));
}

// The node folder goes first, and later entries that mean the same folder are dropped after
// normalising: /n/bin/, /n//bin and /n/./bin all go. The others keep their order, empty entries
// included, and case counts, so /N/bin stays. A folder with a colon is refused, since the colon
// separates entries and would split it in two.
TEST(ImRecords, SearchPathPutsTheNodeFolderFirst)
{
    struct Case {
        std::string node_dir;
        std::optional<std::string> inherited;
        std::optional<std::string> path;
    } const cases[] = {
        {"/n/bin", std::nullopt, "/n/bin"},
        {"/n/bin", "/usr/bin:/n/bin/:/n//bin:/n/./bin:/bin", "/n/bin:/usr/bin:/bin"},
        {"/n/bin", "/usr/bin::/bin:", "/n/bin:/usr/bin::/bin:"},
        {"/n/bin", "/N/bin", "/n/bin:/N/bin"},
        {"/n:x/bin", "/usr/bin", std::nullopt},
    };
    for (auto const& c : cases) {
        auto path = connector_search_path(c.node_dir, c.inherited);
        if (c.path) {
            ASSERT_TRUE(path) << c.node_dir;
            EXPECT_EQ(*path, *c.path);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().message(), "im_runtime_path_invalid");
            EXPECT_EQ(path.error().kind(), AppErrorKind::Config);
        }
    }
}

TEST(ImRecords, QrImageReader)
{
    testing::TempDirectory folder("tarvex-im-qr");
    // The eight bytes of the PNG signature and four more. The length is given so that exactly
    // these eight are taken.
    std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    auto const write = [&](std::string const& name, std::string const& bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // file before the path is handed to the reader.
        std::ofstream(folder.path() / name, std::ios::binary) << bytes;
        return folder.path() / name;
    };
    // Two layers: the outer star takes the result, the inner optional says whether there is an
    // image. A file that is not there yet is no image, not an error.
    EXPECT_EQ(*qr_image_data_url(folder.path() / "missing.png"), std::nullopt);
    EXPECT_EQ(*qr_image_data_url(write("empty.png", "")), std::nullopt);
    // The content decides, not the name: this file ends in .png but lacks the signature.
    EXPECT_EQ(*qr_image_data_url(write("gif.png", "GIF89a....")), std::nullopt);
    EXPECT_EQ(*qr_image_data_url(folder.path()), std::nullopt);
    // Filled up to exactly 1 MiB, 1,048,576 bytes, which is still accepted; the same bytes with
    // one more are not.
    auto const full = png + std::string((1 << 20) - png.size(), 'x');
    EXPECT_TRUE((*qr_image_data_url(write("full.png", full)))->starts_with("data:image/png;base64,iVBORw0KG"));
    EXPECT_EQ(*qr_image_data_url(write("over.png", full + "x")), std::nullopt);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo.png").c_str(), 0600), 0);
    auto const fifo = qr_image_data_url(folder.path() / "fifo.png");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(*fifo, std::nullopt);
    // Twelve bytes make sixteen base64 characters without padding, so the whole address can be
    // compared.
    EXPECT_EQ(**qr_image_data_url(write("small.png", png)), "data:image/png;base64,iVBORw0KGgpyZXN0");
}

// The set-up's TOML is searched step by step, for the project, its platform and the options, and a
// failing step has its own code. The credentials are then taken out into secrets, and everything
// else stays in settings, where a date becomes text.
TEST(ImRecords, SetupResultIsSplitIntoSettingsAndSecrets)
{
    // A decoy comes first: another project with the same platform type and a token "wrong". TOML
    // adds a [[projects.platforms]] table to the latest project, so what the cases append belongs
    // to "tarvex".
    std::string const head = "[[projects]]\nname = \"other\"\n[[projects.platforms]]\ntype = \"weixin\"\n"
                             "[projects.platforms.options]\ntoken = \"wrong\"\n"
                             "[[projects]]\nname = \"tarvex\"\n";
    // An empty token counts as missing, like an absent app_secret. Lark needs both of its values;
    // one alone is refused.
    struct Case {
        std::string text;
        ImPlatform platform;
        std::optional<std::string> code;
        json settings;
        json secrets;
    } const cases[] = {
        {head + "[[projects.platforms]]\ntype = \"weixin\"\n[projects.platforms.options]\n"
                "token = \"tok\"\nallow_from = \"*\"\nn = 2\nat = 1979-05-27T07:32:00Z\n",
         ImPlatform::Wechat, std::nullopt, {{"allow_from", "*"}, {"n", 2}, {"at", "1979-05-27T07:32:00Z"}}, {{"token", "tok"}}},
        {head + "[[projects.platforms]]\ntype = \"feishu\"\n[projects.platforms.options]\napp_id = \"i\"\napp_secret = \"s\"\n",
         ImPlatform::Lark, std::nullopt, json::object(), {{"app_id", "i"}, {"app_secret", "s"}}},
        {head + "[[projects.platforms]]\ntype = \"feishu\"\n[projects.platforms.options]\napp_id = \"i\"\n",
         ImPlatform::Lark, "im_runtime_setup_credentials_missing", {}, {}},
        {head + "[[projects.platforms]]\ntype = \"weixin\"\n[projects.platforms.options]\ntoken = \"\"\n",
         ImPlatform::Wechat, "im_runtime_setup_credentials_missing", {}, {}},
        {head + "[[projects.platforms]]\ntype = \"weixin\"\noptions = 3\n", ImPlatform::Wechat,
         "im_runtime_setup_options_missing", {}, {}},
        {"[[projects]]\nname = \"other\"\n", ImPlatform::Wechat, "im_runtime_setup_platform_missing", {}, {}},
        {"projects = 1\n", ImPlatform::Wechat, "im_runtime_setup_project_missing", {}, {}},
        {"[[projects\n", ImPlatform::Wechat, "im_runtime_setup_config_invalid", {}, {}},
        // An option nested 100,000 tables deep is refused before it is read.
        {head + "[[projects.platforms]]\ntype = \"weixin\"\n[projects.platforms.options]\ntoken = \"tok\"\nx" +
             [] {
                 std::string deep;
                 // Builds one dotted key, x.a.a and so on, in which each part opens a table inside
                 // the one before. Code that walks such a value by recursion could exhaust the
                 // stack.
                 for (int i = 0; i < 100'000; ++i)
                     deep += ".a";
                 return deep;
             }() + " = 1\n",
         ImPlatform::Wechat, "im_runtime_setup_config_invalid", {}, {}},
    };
    for (auto const& c : cases) {
        auto read = read_setup_options(c.text, c.platform);
        if (c.code) {
            // A refusal is a Config error with a code, including text that is not TOML at all.
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message(), *c.code);
            EXPECT_EQ(read.error().kind(), AppErrorKind::Config);
        } else {
            ASSERT_TRUE(read) << format_app_error(read.error());
            EXPECT_EQ(read->settings, c.settings);
            EXPECT_EQ(read->secrets, c.secrets);
        }
    }
}

// The status is compared as a whole string, since the order of its keys is part of what is
// promised: installStatus comes first and activeProcesses last. The diagnostics below have their
// keys in alphabetical order instead.
TEST(ImRecords, RecordsAreWrittenWithTheirKeysInOrder)
{
    // The missing error code must be written as null, not left out.
    ImRuntimeStatus status{"installed", "running", std::nullopt, {{"cc-connect-wechat", ImPlatform::Wechat}}};
    EXPECT_EQ(to_json(status).dump(),
              R"({"installStatus":"installed","processStatus":"running","localOnly":true,"upstreamCommit":")" +
                  std::string(pinned_upstream_commit()) +
                  R"(","runtimeVersion":"v1.4.1","baseUrl":null,"lastErrorCode":null,"activeProcesses":[{"id":"cc-connect-wechat","platform":"wechat","modelAlias":"tarvex"}]})");
    EXPECT_EQ(im_runtime_diagnostics_json(status).dump(),
              R"({"agentType":"acp","localOnly":true,"ok":true,"processes":[{"id":"cc-connect-wechat","modelAlias":"tarvex","platform":"wechat"}],"singlePiRuntime":true,"status":"ready","upstreamCommit":")" +
                  std::string(pinned_upstream_commit()) + R"(","upstreamVersion":"v1.4.1","webAdminEnabled":false})");
    // The offset is spelled out as +00:00; a time ending in Z would not pass.
    EXPECT_TRUE(connection_status_time_now().ends_with("+00:00"));
    // This gives the code stored in the row when a start fails. The kind and the message must both
    // fit: an exit, even with -1, is im_runtime_process_exited only as a runtime_unavailable
    // error, and the same wording in a config error falls back to im_runtime_start_failed.
    EXPECT_EQ(im_runtime_start_failure_code(AppError::runtime_unavailable("im_runtime_cc_connect_exited:-1")),
              "im_runtime_process_exited");
    EXPECT_EQ(im_runtime_start_failure_code(AppError::config("im_runtime_cc_connect_exited:1")), "im_runtime_start_failed");
}

} // namespace
} // namespace tarvex::im_runtime
