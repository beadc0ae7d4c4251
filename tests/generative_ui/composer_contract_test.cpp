// The composer's model contract: redaction, the user message, the system prompt and the reading
// of the model's reply.

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "generative_ui/composer.hpp"
#include "generative_ui/composer_contract.hpp"
#include "llm/json_output.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::generative_ui {
namespace {

using nlohmann::json;

struct RedactionCase {
    char const* name;
    std::string input;
    std::string expected;
};

TEST(ComposerRedaction, AppliesTheEightRulesWithUnicodeClasses)
{
    std::string const digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    RedactionCase const cases[] = {
        {"nothing to redact", "plain text 123", "plain text 123"},
        {"bearer of 20", "Authorization: Bearer abcdefghijklmnopqrst", "Authorization: Bearer [REDACTED]"},
        {"bearer of 11", "Authorization: Bearer abcdefghijk", "Authorization: Bearer abcdefghijk"},
        {"access_token keeps its prefix", "access_token: abc123", "access_token=[REDACTED]"},
        {"quoted value keeps the closing quote", "password=\"hunter2\" ok", "password=[REDACTED]\" ok"},
        {"key word takes Bearer as value", "secret: Bearer abcdefghijklmnopqrst", "secret=[REDACTED] abcdefghijklmnopqrst"},
        {"64-digit digest", "sha " + digest, "sha [REDACTED_TOKEN]"},
        {"19 digits", "n 1234567890123456789", "n 1234567890123456789"},
        {"18-character id alone", "id 11010519491231002X", "id [REDACTED_ID]"},
        {"phone alone", "call 13812345678", "call [REDACTED_PHONE]"},
        {"phone joined to a country code", "8613812345678", "8613812345678"},
        {"phone after a Chinese character", "电话13812345678", "电话13812345678"},
        {"id before a Chinese character", "11010519491231002X号", "11010519491231002X号"},
        {"phone after a full-width colon", "电话：13812345678", "电话：[REDACTED_PHONE]"},
        {"windows users path", "C:\\Users\\demo\\Documents", "C:\\Users\\[REDACTED_USER]\\Documents"},
        {"lower-case windows path", "c:\\users\\demo\\documents", "c:\\users\\demo\\documents"},
        {"unix users path", "/Users/demo/notes", "/Users/[REDACTED_USER]/notes"},
        {"e-mail", "mail a@b.cn", "mail [REDACTED_EMAIL]"},
        {"40-character run", std::string(40, 'x') + " end", "[REDACTED_TOKEN] end"},
        {"39-character run", std::string(39, 'x'), std::string(39, 'x')},
        // Unicode classes: white space, decimal digits and word characters of every script.
        {"key word across an ideographic space", "token\u3000:\u3000abc def", "token=[REDACTED] def"},
        {"value ends at a no-break space", "password=abc\u00A0rest", "password=[REDACTED]\u00A0rest"},
        {"bearer after a line separator", "bearer\u2028abcdefghijklmnop", "Bearer [REDACTED]"},
        {"users path ends at an ideographic space", "/Users/张三\u3000笔记", "/Users/[REDACTED_USER]\u3000笔记"},
        {"full-width id alone", "证件 １１０１０５１９４９１２３１００２X。", "证件 [REDACTED_ID]。"},
        {"phone of Arabic-Indic digits after 1 and 3", "رقم 13٠١٢٣٤٥٦٧٨ ok", "رقم [REDACTED_PHONE] ok"},
        {"phone before a Chinese character", "13812345678号", "13812345678号"},
        {"phone before a Latin letter with an accent", "13812345678é", "13812345678é"},
        {"phone between full stops", "。13812345678。", "。[REDACTED_PHONE]。"},
        {"two phones sharing one space", "13812345678 13912345678", "[REDACTED_PHONE] [REDACTED_PHONE]"},
        {"id at the start, phone at the end", "11010519491231002X 13812345678",
         "[REDACTED_ID] [REDACTED_PHONE]"},
        {"e-mail beside Chinese", "邮箱a.b@example.com。", "邮箱[REDACTED_EMAIL]。"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_composer_text(c.input), c.expected) << c.name;
}

TEST(ComposerSystemPrompt, IsTheFixedText)
{
    EXPECT_EQ(COMPOSER_SYSTEM_PROMPT.size(), 1034u);
    EXPECT_EQ(hex_lower(sha256(COMPOSER_SYSTEM_PROMPT)),
              "707ca1eafdab35e3684b49fa53f60827cd7ce6cf7b813b93bf677211d74cf31b");
}

TEST(ComposerUserMessage, LaysOutSummaryAndCatalog)
{
    auto empty = build_composer_user_message("", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "Completed task summary (already redacted by host):\n\n\nHost action catalog:\n[]");

    tools::ExecutableToolNodeV1 available;
    available.capability_id = "cap.a";
    available.capability_version = "v1";
    available.schema_hash = "h";
    available.title = "标题";
    available.input_schema = json::parse(R"({"type":"object","properties":{"z":{},"a":{"type":"string"}}})");
    available.safety.requires_approval = true;
    auto unavailable = available;
    unavailable.capability_id = "cap.b";
    unavailable.availability = tools::CapabilityAvailabilityV1::needs_review("r");
    auto catalog = build_host_action_catalog({available, unavailable});
    auto message = build_composer_user_message("mail a@b.cn", catalog);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "Completed task summary (already redacted by host):\nmail [REDACTED_EMAIL]\n\nHost action catalog:\n"
                        R"([{"capabilityId":"cap.a","capabilityVersion":"v1","inputSchema":{"properties":{"a":{"type":"string"},"z":{}},"type":"object"},"requiresConfirmation":true,"schemaHash":"h","title":"标题"}])");
}

json response_with(json content) { return {{"choices", json::array({{{"message", {{"content", content}}}}})}}; }

TEST(ComposerJsonOutput, ReadsOnlyExactlyOneRecord)
{
    std::string const missing = "JSON Output 响应缺少 choices[0].message.content";
    std::string const invalid = "JSON Output 响应不是合法 JSON: ";
    struct Case {
        char const* name;
        json response;
        std::string error_prefix; // empty: read
    };
    Case const cases[] = {
        {"no content", json{{"choices", json::array()}}, missing},
        {"null content", response_with(nullptr), missing},
        {"number content", response_with(42), missing},
        {"spaces only", response_with("  \n "), "JSON Output 响应为空"},
        {"code fence", response_with("```json\n{\"eligible\":false,\"title\":\"t\"}\n```"), invalid},
        {"white space around", response_with(" \n{\"eligible\":false,\"title\":\"t\"}\r\n\t"), ""},
        {"extra key with null", response_with(R"({"eligible":false,"title":"t","extra":null})"), invalid},
        {"four-element array", response_with(R"([true,"t",null,null])"), ""},
        {"three-element array", response_with(R"([true,"t",null])"), invalid},
        {"trailing sentence", response_with(R"({"eligible":false,"title":"t"} done)"), invalid},
    };
    for (auto const& c : cases) {
        auto read = llm::read_json_output(c.response);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_FALSE(read->summary) << c.name;
            EXPECT_FALSE(read->document) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), AppErrorKind::LlmGateway) << c.name;
        EXPECT_TRUE(read.error().message().starts_with(c.error_prefix)) << c.name << ": " << read.error().message();
    }
}

TEST(ComposerJsonOutput, FaultSaysWhere)
{
    auto syntax = llm::read_json_output(response_with("{\n\"eligible\": tru}"));
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().message().find("line 2"), std::string::npos) << syntax.error().message();
    auto shape = llm::read_json_output(response_with(R"({"eligible":true,"title":"t","document":{"root":7}})"));
    ASSERT_FALSE(shape);
    EXPECT_NE(shape.error().message().find("/document/root"), std::string::npos) << shape.error().message();
}

// The piece repeated until the text holds at least n bytes.
std::string repeated(std::string_view piece, std::size_t n)
{
    std::string out;
    while (out.size() < n)
        out += piece;
    return out;
}

// A backtracking engine rescans from every start: a run of letters with no break (base64,
// minified code, a hash) cost it the square of its length.
TEST(ComposerRedaction, CostGrowsLinearlyWithTheText)
{
    struct Shape {
        char const* name;
        std::string (*make)(std::size_t);
    };
    Shape const shapes[] = {
        {"base64 letters", [](std::size_t n) { return repeated("QmFzZTY0K+", n); }},
        {"an address without a domain ending", [](std::size_t n) { return repeated("ab.", n) + "@" + repeated("cd", n); }},
        {"an address part after every at sign", [](std::size_t n) { return repeated("a@b", n); }},
        {"key words without a separator", [](std::size_t n) { return repeated("token password ", n); }},
        {"bearer after bearer", [](std::size_t n) { return repeated("bearer ", n) + "abc"; }},
        {"users paths", [](std::size_t n) { return "/Users/" + repeated("/Users/x", n); }},
        {"digits with no break", [](std::size_t n) { return repeated("1", n); }},
        {"spaced digits", [](std::size_t n) { return repeated("1 ", n); }},
        {"full-width digits", [](std::size_t n) { return repeated("１", n); }},
        {"Chinese text", [](std::size_t n) { return repeated("中文文本", n); }},
        {"39-letter runs", [](std::size_t n) { return repeated(std::string(39, 'x') + ".", n); }},
        {"an address after every space", [](std::size_t n) { return repeated("a@b.cn ", n); }},
        {"a phone number after every space", [](std::size_t n) { return repeated("13812345678 ", n); }},
        {"key words with values", [](std::size_t n) { return repeated("token=abc ", n); }},
    };
    for (auto const& shape : shapes) {
        auto const ratio = test::cost_ratio(1'000, shape.make,
                                            [](std::string const& text) { (void)redact_composer_text(text); });
        EXPECT_LT(ratio, test::linear_ratio_bound) << shape.name;
    }
}

TEST(ComposerRedaction, AMebibyteOfLettersIsRedactedAtOnce)
{
    std::string text;
    while (text.size() < (1u << 20))
        text += "QmFzZTY0K+aGVsbG8";
    // The rescanning engine took hours; a loose bound that a busy machine keeps.
    EXPECT_LT(test::seconds_of([&] { EXPECT_EQ(redact_composer_text(text), text); }), test::time_net_seconds(10));
}

TEST(ComposerTaskSummary, RedactsBeforeCutting)
{
    std::string const long_text(10'000, 'a');
    // Spaces keep rule 8 from matching the whole run.
    std::string spaced;
    for (int i = 0; i < 2'500; ++i)
        spaced += "abc ";
    EXPECT_EQ(composer_task_summary("  " + spaced + "  ").size(), 4000u);
    // A match standing across the 4000th character is replaced before the cut.
    std::string const across = std::string(3'975, ' ').replace(0, 1, "x") + "mail averyveryverylongname@example.com rest";
    auto summary = composer_task_summary(across);
    EXPECT_TRUE(summary.ends_with("mail [REDACTED_EMAIL] res")) << summary.substr(3'970);
    EXPECT_EQ(composer_task_summary(long_text), "[REDACTED_TOKEN]");
}

} // namespace
} // namespace tarvex::generative_ui
