// The program's connections read long texts for the search index in pieces. Whatever the cuts
// fall on, the tokens, their offsets and what the index keeps of them are SQLite's own for the
// whole text, and a file the program indexed passes SQLite's own check.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/sqlite_tokenizer.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {
namespace {

using storage::tokenizer_piece_bytes;

// What the index keeps of a token (SQLite's FTS5_MAX_TOKEN_SIZE).
constexpr std::size_t index_token_bytes = 32768;

struct Token {
    int flags;
    std::string kept;
    int start;
    int end;
    bool operator==(Token const&) const = default;
};

struct Tokens {
    int rc = SQLITE_OK;
    std::vector<Token> tokens;
    std::size_t stop_after = SIZE_MAX; // the sink answers SQLITE_ABORT to this token
};

// The tokenizer a table of the name finds on the connection.
struct FoundTokenizer {
    fts5_tokenizer module{};
    void* user_data = nullptr;
};

FoundTokenizer unicode61_of(sqlite3* db)
{
    FoundTokenizer found;
    auto* api = storage::fts5_interface(db);
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &found.user_data, &found.module) != SQLITE_OK)
        ADD_FAILURE() << "no unicode61 tokenizer";
    return found;
}

// The tokens that the connection's "unicode61" gives for the text, with these options.
Tokens tokens_of(sqlite3* db, std::vector<char const*> options, std::string const& text,
                 std::size_t stop_after = SIZE_MAX)
{
    Tokens out;
    out.stop_after = stop_after;
    auto const [module, user_data] = unicode61_of(db);
    Fts5Tokenizer* tokenizer = nullptr;
    if (module.xCreate == nullptr ||
        module.xCreate(user_data, options.data(), static_cast<int>(options.size()), &tokenizer) != SQLITE_OK) {
        ADD_FAILURE() << "the tokenizer refused its options";
        return out;
    }
    auto const sink = [](void* state, int flags, char const* token, int size, int start, int end) {
        auto& tokens = *static_cast<Tokens*>(state);
        auto const kept = std::min(static_cast<std::size_t>(size), index_token_bytes);
        tokens.tokens.push_back({flags, std::string(token, kept), start, end});
        return tokens.tokens.size() == tokens.stop_after ? SQLITE_ABORT : SQLITE_OK;
    };
    out.rc = module.xTokenize(tokenizer, &out, 0, text.data(), static_cast<int>(text.size()), sink);
    module.xDelete(tokenizer);
    return out;
}

struct SqliteHandle {
    sqlite3* db = nullptr;
    SqliteHandle() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~SqliteHandle() { sqlite3_close(db); }
};

class PiecedTokenizerTest : public ::testing::Test {
protected:
    TempDirectory directory{"tarvex-tokenizer"};
    storage::Connection program = *storage::Connection::open(directory.path() / "index.db",
                                                             storage::OpenMode::ReadWriteCreate);
    SqliteHandle sqlite; // SQLite's own tokenizer, nothing installed

    void expect_same_tokens(std::string const& text, std::string const& label,
                            std::size_t stop_after = SIZE_MAX)
    {
        std::vector<std::vector<char const*>> const option_sets = {
            {}, {"remove_diacritics", "2"}, {"remove_diacritics", "0"}, {"tokenchars", "-"}};
        for (auto const& options : option_sets) {
            auto const theirs = tokens_of(sqlite.db, options, text, stop_after);
            auto const ours = tokens_of(program.handle(), options, text, stop_after);
            ASSERT_EQ(ours.rc, theirs.rc) << label << ", " << options.size() << " options";
            ASSERT_EQ(ours.tokens.size(), theirs.tokens.size()) << label << ", " << options.size() << " options";
            for (std::size_t i = 0; i < ours.tokens.size(); ++i)
                ASSERT_EQ(ours.tokens[i], theirs.tokens[i])
                    << label << ", token " << i << " of " << theirs.tokens[i].start << ".." << theirs.tokens[i].end;
        }
    }
};

// What may fall on a cut: the tokenizer's one context (a combining diacritic goes with the letter
// before it), UTF-8 sequences, broken ones, and letters, marks and separators of several scripts.
std::vector<std::string> const cut_snippets = {
    "e\xCC\x81",             // e and a combining acute
    "\xCC\x81\xCC\x81z",     // two combining acutes, then a letter
    "\xE4\xB8\xAD\xE6\x96\x87", // two CJK letters, one token with the Latin around them
    "\xC3\x89t\xC3\xA9",     // precomposed letters that fold
    " ",                     // a space
    "-",                     // a separator unless made a token character
    "\x80\x80\xBF",          // stray continuation bytes
    "\xE4\xB8",              // a sequence cut short
    "\xF0\x9F\x98\x80",      // an emoji: a separator
    "\xC7\x85",              // a titlecase letter
    "\xCD\xB4q",             // a letter led by 0xCD outside the diacritics
};

TEST_F(PiecedTokenizerTest, WhateverFallsOnACutTheTokensAreSqlitesOwnForTheWholeText)
{
    // Otherwise every comparison below compares SQLite with itself.
    ASSERT_NE(unicode61_of(program.handle()).module.xTokenize, unicode61_of(sqlite.db).module.xTokenize);
    for (std::size_t s = 0; s < cut_snippets.size(); ++s) {
        for (int shift = -6; shift <= 6; ++shift) {
            auto const& snippet = cut_snippets[s];
            std::string text(static_cast<std::size_t>(tokenizer_piece_bytes + shift), 'a');
            text += snippet;
            text += std::string(static_cast<std::size_t>(tokenizer_piece_bytes), 'B');
            text += " " + snippet + std::string(100, 'c');
            expect_same_tokens(text, "snippet " + std::to_string(s) + " at shift " + std::to_string(shift));
        }
    }
}

TEST_F(PiecedTokenizerTest, LongTextsWithoutAPlaceToCutAndShortTextsReadAsSqlitesOwn)
{
    std::string one_cjk_word;
    while (one_cjk_word.size() < 3 * static_cast<std::size_t>(tokenizer_piece_bytes))
        one_cjk_word += "\xE4\xB8\xAD";
    std::string diacritics_all_along = "a";
    while (diacritics_all_along.size() < 2 * static_cast<std::size_t>(tokenizer_piece_bytes))
        diacritics_all_along += "\xCC\x81";
    struct Case {
        char const* label;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"empty", ""},
        {"short", "Hello w\xC3\xB6rld, caf\xC3\xA9 e\xCC\x81t\xC3\xA9"},
        {"exactly one piece", std::string(static_cast<std::size_t>(tokenizer_piece_bytes), 'x')},
        {"one byte over a piece", std::string(static_cast<std::size_t>(tokenizer_piece_bytes) + 1, 'x')},
        {"a word of 5 MiB", std::string(5 << 20, 'x')},
        {"a CJK word of three pieces", one_cjk_word},
        {"diacritics all along", diacritics_all_along},
        {"continuation bytes all along", "a" + std::string(2 * static_cast<std::size_t>(tokenizer_piece_bytes), '\x80')},
        {"separators all along", std::string(3 * static_cast<std::size_t>(tokenizer_piece_bytes), ' ') + "end"},
    };
    for (auto const& [label, text] : cases)
        expect_same_tokens(text, label);
}

TEST_F(PiecedTokenizerTest, TextsOfRareSeparatorsReadAsSqlitesOwn)
{
    std::mt19937 random(20261228);
    std::vector<std::string> const letters = {"q", "Z", "9", "\xD0\x96"};
    for (int round = 0; round < 12; ++round) {
        std::string text;
        while (text.size() < 4 * static_cast<std::size_t>(tokenizer_piece_bytes))
            text += random() % 4000 == 0 ? cut_snippets[random() % cut_snippets.size()] : letters[random() % letters.size()];
        expect_same_tokens(text, "round " + std::to_string(round));
    }
}

TEST_F(PiecedTokenizerTest, ASinkThatStopsEndsTheReadingWithItsAnswer)
{
    std::string const text = std::string(static_cast<std::size_t>(tokenizer_piece_bytes) - 2, 'a') + " bb" +
                             std::string(static_cast<std::size_t>(tokenizer_piece_bytes), 'c') + " dd ee";
    for (std::size_t stop_after : {1u, 2u, 3u})
        expect_same_tokens(text, "stopped after " + std::to_string(stop_after), stop_after);
}

// A table of the program's that holds long words, checked and searched by plain SQLite.
TEST_F(PiecedTokenizerTest, AnIndexTheProgramWroteIsSqlitesOwnToItsCheckAndItsHighlights)
{
    ASSERT_TRUE(program.execute_script(
        "CREATE VIRTUAL TABLE notes USING fts5(body, tokenize = 'unicode61 remove_diacritics 2')"));
    std::string const word_across_cuts(3 * static_cast<std::size_t>(tokenizer_piece_bytes) + 7, 'w');
    std::vector<std::string> const bodies = {
        word_across_cuts,
        std::string(static_cast<std::size_t>(tokenizer_piece_bytes) - 1, 'p') + " Caf\xC3\xA9 e\xCC\x81t\xC3\xA9 " +
            word_across_cuts + " needle",
        "short needle",
    };
    for (auto const& body : bodies)
        ASSERT_TRUE(program.execute("INSERT INTO notes (body) VALUES (?1)", std::vector<storage::json>{body}));

    auto const path = (directory.path() / "index.db").string();
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(plain, "INSERT INTO notes (notes) VALUES ('integrity-check')", nullptr, nullptr, &error),
              SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);

    auto const highlights = [](sqlite3* db) {
        std::vector<std::string> marked;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT highlight(notes, 0, '[', ']') FROM notes WHERE notes MATCH "
                                         "'needle OR cafe OR ete' ORDER BY rowid",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW)
            marked.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return marked;
    };
    auto const theirs = highlights(plain);
    EXPECT_EQ(theirs.size(), 2u);
    EXPECT_EQ(highlights(program.handle()), theirs);
    sqlite3_close(plain);
}

} // namespace
} // namespace tarvex::testing
