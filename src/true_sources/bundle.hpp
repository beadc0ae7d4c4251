#pragma once
// The citation bundle of one answer: its newest verification run, the claims in answer order
// with their verdicts, and under each claim the source excerpts (references) linked to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "true_sources/vocabulary.hpp"

namespace tarvex::storage {
class Row;
class Connection;
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::true_sources {

// One span of a source, as the front-end sees it. A local document's path is never in it.
struct TrueSourceReference {
    std::string reference_id;
    std::string source_id;
    TrueSourceKind kind = TrueSourceKind::Web;
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    std::string authority_level;
    std::optional<std::string> published_at;
    std::optional<std::string> effective_at;
    std::optional<std::string> applicable_region;
    std::optional<std::string> public_url; // the canonical locator of "web" and "public_pdf"
    std::string locator_kind;
    std::string locator;
    std::optional<std::string> excerpt;
    std::string checked_at;
};

struct TrueSourceClaim {
    std::string claim_id;
    std::string text;
    std::string claim_kind;
    std::string criticality;
    VerificationVerdict verdict = VerificationVerdict::Unable;
    std::optional<std::string> reason;
    std::vector<TrueSourceReference> references;
};

struct TrueSourceBundle {
    std::string run_id;
    TrueSourceMode mode = TrueSourceMode::None;
    std::string status;
    std::int64_t source_count = 0;
    std::int64_t claim_count = 0;
    std::int64_t verified_claim_count = 0; // "supported" only
    std::optional<std::string> verified_at;
    std::vector<TrueSourceClaim> claims;
};

// Reads reference_id, source_id, source_kind, canonical_locator, display_title, publisher,
// authority_level, published_at, effective_at, applicable_region, locator_kind, locator_value,
// excerpt_text and checked_at by name; further columns are ignored. storage for a missing or
// mistyped column, validation "未知真实来源类型" for an unknown kind.
[[nodiscard]] Result<TrueSourceReference> decode_true_source_reference_row(storage::Row const& row);

// The bundle of the answer's newest run, read on one pooled connection in separate statements;
// none when no run names the message. Any bad row fails the whole bundle.
[[nodiscard]] Result<std::optional<TrueSourceBundle>> read_true_source_bundle(storage::Connection& connection,
                                                                              std::string const& message_id);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<TrueSourceBundle>>>
get_true_source_bundle(storage::StorageEngine const& storage, std::string message_id);

// The documented records, keys in declaration order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(TrueSourceReference const& reference);
[[nodiscard]] nlohmann::ordered_json to_json(TrueSourceClaim const& claim);
[[nodiscard]] nlohmann::ordered_json to_json(TrueSourceBundle const& bundle);

} // namespace tarvex::true_sources
