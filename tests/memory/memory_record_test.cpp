/*
 * Checks the memory records without a running store: how they are decoded from database rows, read
 * from and written to JSON, and turned into insert parameters. Rows and JSON are built by hand,
 * passed to one reader or writer, and compared with the record or with a piece of the error text.
 * The cases set the strict rules, such as exact enum spelling, required keys and no repeated keys,
 * against the lenient ones, such as ignored extra keys. Apart from a few constants and row helpers
 * the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "memory/memory_entry.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_records.hpp"
#include "memory/memory_settings.hpp"
#include "memory/memory_tombstone.hpp"
#include "storage/sqlite.hpp"
#include "support/rows.hpp"

namespace tarvex::memory {
namespace {

using storage::Row;
using tarvex::testing::make_row;

// The SHA-256 of the three letters "abc" in lower-case hex, written out so that the test does not
// compute its expectation with the code under test.
constexpr char abc_digest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// White space at the ends, including U+3000, does not change the hash. Letter case and inner
// blanks do, so "a bc" is another content than "abc".
TEST(MemoryEntryTest, ContentHashTrimsUnicodeWhiteSpaceOnly)
{
    for (auto const* same : {"abc", " abc\n", "\u3000abc\u3000"})
        EXPECT_EQ(memory_content_hash(same), abc_digest) << same;
    EXPECT_NE(memory_content_hash("ABC"), abc_digest);
    EXPECT_NE(memory_content_hash("a bc"), abc_digest);
    // Empty content has no special case: it hashes like zero bytes.
    EXPECT_EQ(memory_content_hash(""), hex_lower(sha256(std::string_view())));
}

// Absent, empty and blank ids all lead to the same fixed scope, and other ids lose their outer
// blanks. Without the trimming, " work " and "work" would be two separate profiles.
TEST(MemoryEntryTest, ScopeIdsFallBackWhenAbsentOrBlank)
{
    EXPECT_EQ(account_id_or_local(std::nullopt), "__local__");
    for (auto const* blank : {"", "  ", "\t", "\u3000"}) {
        EXPECT_EQ(account_id_or_local(blank), "__local__");
        EXPECT_EQ(profile_id_or_default(blank), "default");
    }
    EXPECT_EQ(account_id_or_local(" u-1 "), "u-1");
    EXPECT_EQ(profile_id_or_default(" work "), "work");
}

// The order is tied to the value list in entry_row and to the index used for the content column
// below. A column added in the middle has to be added in both places.
std::vector<std::string> const entry_columns{"id",          "account_id",        "profile_id",        "surface",
                                             "project_id",  "workspace_id",      "kind",              "status",
                                             "content",     "content_hash",      "confidence",        "provenance",
                                             "source_session_id", "source_message_id", "revision",    "scan_status",
                                             "scan_reasons", "approved_at",      "deleted_at",        "created_at",
                                             "updated_at"};

// Builds a full row in which only the columns under test vary; the rest hold plain valid values,
// so a decoding failure points at one of the arguments.
Row entry_row(storage::Value kind, storage::Value status, storage::Value reasons, storage::Value account = std::string("a"))
{
    return make_row(entry_columns,
                    {std::string("e1"), std::move(account), std::string("default"), std::string("desktop"), storage::Null{},
                     storage::Null{}, std::move(kind), std::move(status), std::string("tea"), std::string("h"),
                     std::int64_t{80}, std::string("manual"), storage::Null{}, storage::Null{}, std::int64_t{2},
                     std::string("clean"), std::move(reasons), storage::Null{}, storage::Null{}, std::string("t0"),
                     std::string("t1")});
}

TEST(MemoryEntryTest, RowDecoderReadsEnumsExactlyAndReasonsLeniently)
{
    struct Case {
        storage::Value kind;
        storage::Value status;
        storage::Value reasons;
        storage::Value account;
        std::optional<std::string> failure;
        std::vector<std::string> expected_reasons;
        std::optional<std::string> expected_account;
    };
    // An unknown kind or status fails and quotes the value, and "User" is unknown because the case
    // differs. Reasons that are not JSON become an empty list instead, so a damaged reasons column
    // does not cost the whole entry. A null account is legal and stays absent.
    std::vector<Case> cases{
        {std::string("user"), std::string("active"), std::string("[\"email\",\"phone\"]"), std::string("a"),
         std::nullopt, {"email", "phone"}, "a"},
        {std::string("User"), std::string("active"), std::string("[]"), std::string("a"), "未知记忆类型: User", {}, "a"},
        {std::string("user"), std::string("gone"), std::string("[]"), std::string("a"), "未知记忆状态: gone", {}, "a"},
        {std::string("user"), std::string("active"), std::string("not json"), std::string("a"), std::nullopt, {}, "a"},
        {std::string("user"), std::string("active"), std::string(" [ ] "), storage::Null{}, std::nullopt, {}, std::nullopt},
    };
    for (auto& c : cases) {
        auto decoded = decode_memory_entry_row(entry_row(c.kind, c.status, c.reasons, c.account));
        if (c.failure) {
            ASSERT_FALSE(decoded);
            // An enum text the code does not know is reported as Internal, unlike the null in a
            // required column further down, which is a Storage error.
            EXPECT_EQ(decoded.error().kind(), AppErrorKind::Internal);
            EXPECT_EQ(decoded.error().message(), *c.failure);
            continue;
        }
        ASSERT_TRUE(decoded) << format_app_error(decoded.error());
        EXPECT_EQ(decoded->scan_reasons, c.expected_reasons);
        EXPECT_EQ(decoded->account_id, c.expected_account);
    }
    auto null_content = entry_row(std::string("user"), std::string("active"), std::string("[]"));
    auto values = std::vector<storage::Value>();
    // Index 8 is the content column, counted from 0 in entry_columns. The row is copied value by
    // value with only that one replaced by null.
    for (std::size_t i = 0; i < null_content.size(); ++i)
        values.push_back(i == 8 ? storage::Value(storage::Null{}) : null_content.at(i));
    auto failed = decode_memory_entry_row(make_row(entry_columns, values));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
}

TEST(MemoryEntryTest, JsonFormRoundTripsAndTheReaderFollowsItsRules)
{
    auto decoded = decode_memory_entry_row(entry_row(std::string("user"), std::string("active"), std::string("[]")));
    ASSERT_TRUE(decoded);
    auto written = memory_entry_json(*decoded);
    // The row has 21 columns and the JSON form 20 keys, so the two do not correspond one to one.
    ASSERT_EQ(written.size(), 20u);
    EXPECT_EQ(written.begin().key(), "id");
    // An absent project is written as an explicit null and not left out, though the reader below
    // accepts both.
    EXPECT_TRUE(written.at("projectId").is_null());

    // Goes through the document parser and not json::parse, because the reader also has to know
    // about repeated keys, which a plain JSON object can no longer show.
    auto read = [](std::string const& text) {
        auto document = parse_json_document(text);
        EXPECT_TRUE(document);
        return read_memory_entry(document->root, json::json_pointer(), *document);
    };
    auto base = json::parse(written.dump());
    auto roundtrip = read(base.dump());
    ASSERT_TRUE(roundtrip) << roundtrip.error();
    EXPECT_EQ(*roundtrip, *decoded);

    // Changes a fresh copy for each case, so the changes do not add up.
    auto with = [&](auto change) {
        auto copy = base;
        change(copy);
        return copy.dump();
    };
    EXPECT_TRUE(read(with([](json& v) { v.erase("projectId"); })));
    // A contentHash of the wrong type does no harm: the reader passes over the key.
    EXPECT_TRUE(read(with([](json& v) { v["contentHash"] = {1, 2}; })));
    // The reader takes 250 as it is. Bringing confidence into range happens when an entry is
    // inserted, not here.
    EXPECT_EQ(read(with([](json& v) { v["confidence"] = 250; }))->confidence, 250);
    auto missing = read(with([](json& v) { v.erase("revision"); }));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("revision"), std::string::npos);
    EXPECT_FALSE(read(with([](json& v) { v["status"] = "Active"; })));
    auto text = base.dump();
    // The repeated key is made in the text, since a JSON object holds each key once. substr(1)
    // drops the opening brace of the written form, so the result begins with "id":"x" and contains
    // the real id after it.
    auto twice = read("{\"id\":\"x\"," + text.substr(1));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field `id`"), std::string::npos);
}

// Looks at the bound parameters of the insert statement by position: 4 is the project, 7 the
// content hash and 8 the confidence. A change in the order of the statement's columns has to be
// followed here.
TEST(MemoryEntryTest, ToolInsertClampsConfidenceAndBindsProjectsOnlyForMemory)
{
    NewToolEntry entry{"n1", "a", "p", "s", "desktop", "proj", MemoryKind::User, " x ", 150, "agent_memory_merge",
                       "clean", {}};
    auto user = insert_memory_entry(entry);
    // The entry names the project "proj", but a user entry must not be tied to it. With the kind
    // changed to Memory the same entry binds it.
    EXPECT_TRUE(user.params.at(4).is_null());
    // 150 is cut to 100, and the -5 set below is raised to 0.
    EXPECT_EQ(user.params.at(8), 100);
    // The content is " x " with blanks, and its hash equals that of "x".
    EXPECT_EQ(user.params.at(7), memory_content_hash("x"));
    entry.kind = MemoryKind::Memory;
    entry.confidence = -5;
    auto memory = insert_memory_entry(entry);
    EXPECT_EQ(memory.params.at(4), "proj");
    EXPECT_EQ(memory.params.at(8), 0);
}

TEST(RequestRecordTest, EntryUpdateReader)
{
    struct Case {
        json value;
        std::optional<std::string> failure; // a piece of the reader's text
    };
    // The reader takes an object or an array. The array form goes by position and needs exactly
    // five elements: one is too few, six are too many. A status may be a string or a map with the
    // variant as its key and null as its value. In the object form null counts as absent, 3.0 is
    // refused as a revision although it is whole, and a string that merely contains JSON is not
    // parsed.
    std::vector<Case> cases{
        {{{"id", "e1"}, {"extra", {1}}}, std::nullopt},
        {{{"content", "x"}}, "missing field `id`"},
        {{{"id", "e1"}, {"status", nullptr}, {"confidence", nullptr}}, std::nullopt},
        {{{"id", "e1"}, {"status", "Active"}}, "unknown variant `Active`"},
        {{{"id", "e1"}, {"status", {{"active", nullptr}}}}, std::nullopt},
        {{{"id", "e1"}, {"status", 3}}, "expected string or map"},
        {{{"id", "e1"}, {"expectedRevision", 3.0}}, "floating point"},
        {{{"id", "e1"}, {"expectedRevision", "2"}}, "invalid type"},
        {json::array({"e1", nullptr, "active", 50, 3}), std::nullopt},
        {json::array({"e1"}), "invalid length 1, expected struct MemoryEntryUpdate with 5 elements"},
        {json::array({"e1", nullptr, nullptr, nullptr, nullptr, 1}), "expected fewer elements in array"},
        {"{\"id\":\"e1\"}", "expected struct MemoryEntryUpdate"},
    };
    for (auto const& c : cases) {
        auto read = read_json<MemoryEntryUpdate>(c.value);
        if (c.failure) {
            ASSERT_FALSE(read) << c.value.dump();
            // Only a piece of the message is compared, so the wording around it may change without
            // breaking the test.
            EXPECT_NE(read.error().find(*c.failure), std::string::npos) << read.error();
        } else {
            EXPECT_TRUE(read) << c.value.dump() << ": " << read.error();
        }
    }
    // Reads the accepted array once more to check where each position lands: id, content, status,
    // confidence, expected revision.
    auto array = read_json<MemoryEntryUpdate>(json::array({"e1", nullptr, "active", 50, 3}));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->status, MemoryStatus::Active);
    EXPECT_EQ(array->confidence, 50);
    EXPECT_EQ(array->expected_revision, 3);
    // The doubled braces make an object with one key, {"active": null}, which has to mean the same
    // as the string "active".
    EXPECT_EQ(read_json<MemoryEntryUpdate>(json{{"id", "e1"}, {"status", {{"active", nullptr}}}})->status,
              MemoryStatus::Active);
}

// No key of the two filters is required, but their array forms must be complete: 7 elements for
// one and 3 for the other.
TEST(RequestRecordTest, FiltersAndToolRequestReaders)
{
    EXPECT_TRUE(read_json<MemoryEntryFilter>(json::object()));
    EXPECT_TRUE(read_json<JourneyFilter>(json::object()));
    auto empty_surface = read_json<MemoryEntryFilter>(json{{"surface", ""}});
    ASSERT_TRUE(empty_surface);
    // An empty surface is kept as a value and not turned into an absent one, so the code behind
    // the filter can tell the two apart.
    EXPECT_EQ(empty_surface->surface, "");
    EXPECT_NE(read_json<MemoryEntryFilter>(json::array({nullptr})).error().find("with 7 elements"), std::string::npos);
    EXPECT_NE(read_json<JourneyFilter>(json::array({nullptr})).error().find("with 3 elements"), std::string::npos);

    auto request = [](json value) { return read_json<MemoryToolRequest>(value); };
    EXPECT_NE(request(json::object()).error().find("missing field `idempotencyKey`"), std::string::npos);
    // An empty list of operations passes the reader, while null, an object and a string holding
    // "[]" do not. Whether an empty batch makes sense is not decided at this level.
    EXPECT_TRUE(request({{"idempotencyKey", "k"}, {"operations", json::array()}}));
    EXPECT_FALSE(request({{"idempotencyKey", "k"}, {"operations", nullptr}}));
    EXPECT_FALSE(request({{"idempotencyKey", "k"}, {"operations", json::object()}}));
    EXPECT_FALSE(request({{"idempotencyKey", "k"}, {"operations", "[]"}}));
    auto unknown = request({{"idempotencyKey", "k"}, {"operations", {{{"operation", "Add"}}}}});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown variant `Add`"), std::string::npos);
    // A confidence with a fraction is refused and not rounded to 80 or 81.
    auto confidence = request(
        {{"idempotencyKey", "k"},
         {"operations", {{{"operation", "add"}, {"kind", "user"}, {"content", "x"}, {"confidence", 80.5}}}}});
    EXPECT_FALSE(confidence);
}

// The canonical text makes two requests comparable: equal operations must give equal text however
// they were written, and a changed value must give another text.
TEST(RequestRecordTest, CanonicalOperationsIgnoreSpellingButNotValues)
{
    // Only the operations go into the text. The idempotency key does not, which is why the two
    // requests compared below may carry different ones.
    auto parse = [](std::string const& text) {
        auto value = parse_json(text);
        EXPECT_TRUE(value);
        auto read = read_json<MemoryToolRequest>(*value);
        EXPECT_TRUE(read) << read.error();
        return canonical_operations_text(read->operations);
    };
    auto a = parse(R"({"idempotencyKey":"k","operations":[{"operation":"merge","ids":["b","a"],"content":"x\ty/é",
        "expectedRevisions":{"b":2,"a":1}}]})");
    // The same merge with another key order, other spacing and another idempotency key. The ids
    // keep their order, since that is a value and not spelling.
    auto b = parse(R"({"operations":[{ "expectedRevisions" : {"a":1,"b":2}, "content":"x\ty/é","ids":["b","a"],
        "operation":"merge"}],"idempotencyKey":"other"})");
    EXPECT_EQ(a, b);
    // Keys are sorted, the missing kind is written as null, and "é" stays as it is instead of
    // becoming an escape.
    EXPECT_EQ(a, R"([{"content":"x\ty/é","expectedRevisions":{"a":1,"b":2},"ids":["b","a"],"kind":null,"operation":"merge"}])");
    // Differs from the first request in one number, revision 3 instead of 2 for "b", and that has
    // to change the text.
    auto c = parse(R"({"idempotencyKey":"k","operations":[{"operation":"merge","ids":["b","a"],"content":"x\ty/é",
        "expectedRevisions":{"b":3,"a":1}}]})");
    EXPECT_NE(a, c);
    auto deleted = parse(R"({"idempotencyKey":"k","operations":[{"operation":"delete","id":"e","expectedRevision":1}]})");
    // The flag the request left out appears with its default, so leaving it out and sending false
    // give the same text.
    EXPECT_EQ(deleted, R"([{"expectedRevision":1,"id":"e","operation":"delete","permanent":false}])");
}

TEST(MemorySettingsTest, RangeRuleAndJsonReader)
{
    MemorySettings settings;
    // The defaults have to pass the rule themselves, because every other case changes one field of
    // them.
    EXPECT_TRUE(validate_memory_settings(settings));
    auto with = [&](auto change) {
        auto copy = settings;
        change(copy);
        return validate_memory_settings(copy);
    };
    EXPECT_TRUE(with([](auto& s) { s.review_turn_interval = 1; }));
    EXPECT_TRUE(with([](auto& s) { s.memory_capacity_chars = 100000; }));
    // Tries the values just outside each range, 0 and 101 for the interval and 0 and 100001 for
    // the capacities, besides a negative one. The level must match exactly: "off " with a trailing
    // blank is refused, not trimmed.
    for (auto bad : {with([](auto& s) { s.review_turn_interval = 0; }), with([](auto& s) { s.review_turn_interval = 101; }),
                     with([](auto& s) { s.user_capacity_chars = 0; }), with([](auto& s) { s.memory_capacity_chars = 100001; }),
                     with([](auto& s) { s.user_capacity_chars = -1; }), with([](auto& s) { s.notification_level = "Brief"; }),
                     with([](auto& s) { s.notification_level = "off "; })}) {
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "记忆设置超出允许范围");
    }
    // Wraps the value in a document by hand, with its other two parts left empty, as these cases
    // start from JSON values and not from text.
    auto read = [](json value) {
        JsonDocument document{value, {}, {}};
        return read_memory_settings(document.root, json::json_pointer(), document);
    };
    // The trip through text gives a copy that can be edited. Without accountId and with an unknown
    // key it still reads back equal to the defaults, whereas removing profileId makes the read
    // fail.
    auto written = json::parse(memory_settings_json(settings).dump());
    written.erase("accountId");
    written["extra"] = true;
    auto back = read(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, settings);
    written.erase("profileId");
    EXPECT_FALSE(read(written));
    auto fraction = json::parse(memory_settings_json(settings).dump());
    // A capacity must be a whole number: 2.5 lies inside the range but is refused by its type.
    fraction["userCapacityChars"] = 2.5;
    EXPECT_FALSE(read(fraction));
}

} // namespace
} // namespace tarvex::memory

namespace tarvex::memory {
namespace {

// For the two kinds of record in a backup, separates keys that may be missing from those that may
// not. A reason may be absent from a journey event; its metadata may not.
TEST(BackupRecordsTest, JourneyEventsAndTombstonesReadTheirRequiredKeys)
{
    auto read_event = [](std::string const& text) {
        auto document = parse_json_document(text);
        EXPECT_TRUE(document);
        return read_memory_journey_event(document->root, json::json_pointer(), *document);
    };
    // The unknown key "extra" is passed over, and the metadata object is kept as it came.
    auto event = read_event(R"({"id":"j","profileId":"p","eventType":"batch_committed","actor":"user",
                                "metadata":{"operations":2},"createdAt":"t","extra":1})");
    ASSERT_TRUE(event) << event.error();
    EXPECT_FALSE(event->reason);
    EXPECT_EQ(event->metadata, json({{"operations", 2}}));
    auto no_metadata = read_event(R"({"id":"j","profileId":"p","eventType":"e","actor":"user","createdAt":"t"})");
    ASSERT_FALSE(no_metadata);
    EXPECT_NE(no_metadata.error().find("metadata"), std::string::npos);
    // Two "id" keys make the event unreadable, so neither value is silently preferred.
    EXPECT_FALSE(read_event(R"({"id":"j","id":"k","profileId":"p","eventType":"e","actor":"user","metadata":{},"createdAt":"t"})"));

    auto read_tombstone = [](std::string const& text) {
        auto document = parse_json_document(text);
        EXPECT_TRUE(document);
        return read_memory_tombstone(document->root, json::json_pointer(), *document);
    };
    // Filled by position: id, content hash, revision and time of deletion. Written and read back,
    // the revision must still be 3.
    MemoryTombstone tombstone{"e", "h", 3, "t"};
    auto back = read_tombstone(memory_tombstone_json(tombstone).dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->revision, 3);
    // Everything but the revision is given, so the refusal shows that it is required and not
    // replaced by a default.
    EXPECT_FALSE(read_tombstone(R"({"id":"e","contentHash":"h","deletedAt":"t"})"));
}

} // namespace
} // namespace tarvex::memory
