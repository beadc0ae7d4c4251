#include "storage/sqlite_tokenizer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tarvex::storage {

namespace {

// The index keeps a token's first 32 KiB; a joined token keeps more, so the index cuts it where it
// cuts SQLite's own.
constexpr std::size_t joined_token_bytes_kept = 64 << 10;

// SQLite's own tokenizer, found before ours took its name; it lives as long as the connection.
struct OwnTokenizer {
    fts5_tokenizer module{};
    void* user_data = nullptr;
};

struct PiecedTokenizer {
    OwnTokenizer const* own;
    Fts5Tokenizer* instance;
};

// Whether a piece may begin at this byte and be read as the whole text reads on from here. Not
// inside a UTF-8 sequence, and not before a combining diacritic (U+0300-U+036F, led by 0xCC or
// 0xCD): the tokenizer keeps one with the letter before it, and starts no token with it. Every
// other character is read for itself.
bool starts_a_piece(unsigned char byte) { return (byte & 0xC0) != 0x80 && byte != 0xCC && byte != 0xCD; }

int piece_end(char const* text, int from, int size)
{
    if (size - from <= tokenizer_piece_bytes)
        return size;
    int cut = from + tokenizer_piece_bytes;
    while (cut < size && !starts_a_piece(static_cast<unsigned char>(text[cut])))
        ++cut;
    return cut;
}

using TokenSink = int (*)(void*, int, char const*, int, int, int);

// Hands on each piece's tokens at their places in the whole text; a token that reaches the end of a
// piece is held until the next piece shows whether it goes on.
struct Joining {
    void* context;
    TokenSink sink;
    int base = 0;
    int piece_size = 0;
    bool last_piece = false;

    bool holding = false;
    int held_flags = 0;
    int held_start = 0;
    int held_end = 0;
    std::string held;

    void hold_more(char const* token, int size)
    {
        auto const room = joined_token_bytes_kept - held.size();
        held.append(token, std::min(static_cast<std::size_t>(size), room));
    }

    int hand_on_held()
    {
        if (!holding)
            return SQLITE_OK;
        holding = false;
        return sink(context, held_flags, held.data(), static_cast<int>(held.size()), held_start, held_end);
    }

    int token(int flags, char const* text, int size, int start, int end)
    {
        bool const reaches_the_cut = end == piece_size && !last_piece;
        if (holding && start == 0 && held_end == base) {
            hold_more(text, size);
            held_end = base + end;
            return reaches_the_cut ? SQLITE_OK : hand_on_held();
        }
        if (int rc = hand_on_held(); rc != SQLITE_OK)
            return rc;
        if (!reaches_the_cut)
            return sink(context, flags, text, size, base + start, base + end);
        holding = true;
        held_flags = flags;
        held_start = base + start;
        held_end = base + end;
        held.clear();
        hold_more(text, size);
        return SQLITE_OK;
    }
};

int create(void* user_data, char const** arguments, int count, Fts5Tokenizer** out)
{
    auto const* own = static_cast<OwnTokenizer const*>(user_data);
    Fts5Tokenizer* instance = nullptr;
    if (int rc = own->module.xCreate(own->user_data, arguments, count, &instance); rc != SQLITE_OK)
        return rc;
    *out = reinterpret_cast<Fts5Tokenizer*>(new PiecedTokenizer{own, instance});
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer)
{
    std::unique_ptr<PiecedTokenizer> pieced(reinterpret_cast<PiecedTokenizer*>(tokenizer));
    pieced->own->module.xDelete(pieced->instance);
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, char const* text, int size, TokenSink sink)
{
    auto const& pieced = *reinterpret_cast<PiecedTokenizer*>(tokenizer);
    auto const& own = pieced.own->module;
    if (size <= tokenizer_piece_bytes)
        return own.xTokenize(pieced.instance, context, flags, text, size, sink);

    Joining joining{.context = context, .sink = sink};
    auto const on_token = [](void* state, int token_flags, char const* token, int token_size, int start, int end) {
        return static_cast<Joining*>(state)->token(token_flags, token, token_size, start, end);
    };
    int rc = SQLITE_OK;
    for (int from = 0; from < size && rc == SQLITE_OK;) {
        int const to = piece_end(text, from, size);
        joining.base = from;
        joining.piece_size = to - from;
        joining.last_piece = to == size;
        rc = own.xTokenize(pieced.instance, &joining, flags, text + from, to - from, on_token);
        from = to;
    }
    return rc == SQLITE_OK ? joining.hand_on_held() : rc;
}

AppError tokenizer_error(sqlite3* db, char const* what)
{
    return AppError::storage_from_database(std::string(what) + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

} // namespace

fts5_api* fts5_interface(sqlite3* db)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        (void)sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

Result<void> install_pieced_unicode61(sqlite3* db)
{
    auto* api = fts5_interface(db);
    if (api == nullptr)
        return std::unexpected(tokenizer_error(db, "full-text search is missing"));

    auto own = std::make_unique<OwnTokenizer>();
    if (api->xFindTokenizer(api, "unicode61", &own->user_data, &own->module) != SQLITE_OK)
        return std::unexpected(tokenizer_error(db, "the unicode61 tokenizer is missing"));
    // The newest tokenizer of a name is the one that tables of that name find.
    fts5_tokenizer pieced{.xCreate = create, .xDelete = destroy, .xTokenize = tokenize};
    if (api->xCreateTokenizer(api, "unicode61", own.get(), &pieced,
                              [](void* user_data) { delete static_cast<OwnTokenizer*>(user_data); }) != SQLITE_OK)
        return std::unexpected(tokenizer_error(db, "the pieced tokenizer was refused"));
    (void)own.release();
    return {};
}

} // namespace tarvex::storage
