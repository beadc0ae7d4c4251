#pragma once
// The search index's tokenizer read in pieces. SQLite's unicode61 tokenizer folds each token into
// a buffer as long as the token, so a reply of one 100 MiB word took another 128 MiB while the
// index read it (and again for each snippet of it). Installed on a connection, the tokenizer named
// "unicode61" reads a long text in pieces and joins the tokens that a cut split: what it gives,
// each token's place, offsets and the part of it the index keeps, is what SQLite's own gives for
// the whole text, so indexes, searches and highlights read the same, and its buffers stay the size
// of a piece. Tables name the tokenizer as before; a file opened elsewhere reads the same.

#include "core/result.hpp"

struct sqlite3;
struct fts5_api;

namespace tarvex::storage {

// Texts up to this size are handed to SQLite's tokenizer whole.
inline constexpr int tokenizer_piece_bytes = 64 << 10;

// The connection's full-text search interface; none when SQLite was built without it.
[[nodiscard]] fts5_api* fts5_interface(sqlite3* db);

// Makes "unicode61" on this connection the pieced reader of SQLite's own, with the same options.
[[nodiscard]] Result<void> install_pieced_unicode61(sqlite3* db);

} // namespace tarvex::storage
