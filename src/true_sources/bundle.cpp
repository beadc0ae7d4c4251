/*
 * Builds the citation bundle of one message from database rows and renders it as ordered JSON.
 * read_true_source_bundle picks a run, loads its claims and then queries the references of each
 * claim, so a run with 3 claims takes 4 fixed statements plus 3. The row decoders turn text
 * columns into enums and stop at the first bad column, which ends the whole read.
 * get_true_source_bundle hands that reader to the storage engine as a callback, and the to_json
 * overloads nest from bundle to claim to reference.
 */
#include "true_sources/bundle.hpp"

#include "core/json_value.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::true_sources {

using nlohmann::ordered_json;

namespace {

// Several runs may name one message; the newest one is the answer's record.
constexpr std::string_view newest_run_sql =
    "SELECT id FROM true_source_runs WHERE message_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1";
constexpr std::string_view run_sql = "SELECT id, mode, status, verified_at FROM true_source_runs WHERE id = ?";
// The id settles the order of claims that start at the same place in the answer, so repeated reads
// list them alike.
constexpr std::string_view claims_sql =
    "SELECT id, claim_text, claim_kind, criticality, verdict, reason_code FROM true_source_claims WHERE run_id = ? "
    "ORDER BY answer_start ASC, id ASC";
// The relation orders the links ("conflicts", "context", "supports") and is not returned, so a
// span linked twice is listed twice.
constexpr std::string_view references_sql =
    "SELECT sp.id AS reference_id, sp.locator_kind, sp.locator_value, sp.excerpt_text, s.id AS source_id, "
    "s.source_kind, s.canonical_locator, s.display_title, s.publisher, s.authority_level, s.published_at, "
    "s.effective_at, s.applicable_region, s.checked_at FROM true_source_claim_evidence e JOIN true_source_spans sp "
    "ON sp.id = e.span_id JOIN true_sources s ON s.id = sp.source_id WHERE e.claim_id = ? "
    "ORDER BY e.relation ASC, sp.id ASC";
// Counts the sources of the run whether or not a claim links to them, so it can exceed the number
// of sources found under the claims.
constexpr std::string_view source_count_sql = "SELECT COUNT(*) FROM true_sources WHERE run_id = ?";

Result<TrueSourceClaim> decode_claim(storage::Row const& row)
{
    TrueSourceClaim claim;
    claim.claim_id = TRY(row.text("id"));
    claim.text = TRY(row.text("claim_text"));
    claim.claim_kind = TRY(row.text("claim_kind"));
    claim.criticality = TRY(row.text("criticality"));
    auto verdict = TRY(row.text("verdict"));
    claim.verdict = TRY(parse_verification_verdict(verdict));
    claim.reason = TRY(row.optional_text("reason_code"));
    return claim;
}

} // namespace

// Serves both the bundle query and the single-reference query of the resolver. Both join two
// tables that have an id column, so both must alias them as reference_id and source_id for the
// lookups by name to work.
Result<TrueSourceReference> decode_true_source_reference_row(storage::Row const& row)
{
    TrueSourceReference reference;
    auto kind = TRY(row.text("source_kind"));
    reference.kind = TRY(parse_true_source_kind(kind));
    // Read for every kind, so a bad locator column fails a local document too, although its value
    // is then dropped.
    auto locator = TRY(row.text("canonical_locator"));
    reference.reference_id = TRY(row.text("reference_id"));
    reference.source_id = TRY(row.text("source_id"));
    reference.title = TRY(row.optional_text("display_title"));
    reference.publisher = TRY(row.optional_text("publisher"));
    reference.authority_level = TRY(row.text("authority_level"));
    reference.published_at = TRY(row.optional_text("published_at"));
    reference.effective_at = TRY(row.optional_text("effective_at"));
    reference.applicable_region = TRY(row.optional_text("applicable_region"));
    reference.locator_kind = TRY(row.text("locator_kind"));
    reference.locator = TRY(row.text("locator_value"));
    reference.excerpt = TRY(row.optional_text("excerpt_text"));
    reference.checked_at = TRY(row.text("checked_at"));
    // For a local document public_url stays empty and becomes null in the JSON. Without this test
    // the file path would reach the front-end.
    if (reference.kind != TrueSourceKind::LocalDocument)
        reference.public_url = std::move(locator);
    return reference;
}

Result<std::optional<TrueSourceBundle>> read_true_source_bundle(storage::Connection& connection,
                                                                std::string const& message_id)
{
    nlohmann::json const message_param[] = {message_id};
    // Runs with the same created_at are told apart by rowid, and the higher one wins.
    auto newest = TRY(connection.query_row(newest_run_sql, message_param));
    // A message without a run is a normal result, an empty optional inside a success, not an
    // error.
    if (!newest)
        return std::optional<TrueSourceBundle>();
    auto run_id = TRY(newest->text("id"));
    nlohmann::json const run_param[] = {run_id};
    auto run = TRY(connection.query_row(run_sql, run_param));
    // The id was read a moment ago by a separate statement, so a missing row here is reported as a
    // storage error rather than as "no bundle".
    if (!run)
        return std::unexpected(AppError::storage("query returned no rows"));

    TrueSourceBundle bundle;
    for (auto const& claim_row : TRY(connection.query(claims_sql, run_param))) {
        auto claim = TRY(decode_claim(claim_row));
        nlohmann::json const claim_param[] = {claim.claim_id};
        for (auto const& reference_row : TRY(connection.query(references_sql, claim_param)))
            claim.references.push_back(TRY(decode_true_source_reference_row(reference_row)));
        // Other verdicts count only towards claim_count: supported, unable, supported gives 3
        // claims and 2 verified.
        if (claim.verdict == VerificationVerdict::Supported)
            ++bundle.verified_claim_count;
        bundle.claims.push_back(std::move(claim));
    }
    bundle.source_count = TRY(connection.query_integer(source_count_sql, run_param));
    bundle.claim_count = static_cast<std::int64_t>(bundle.claims.size());
    bundle.run_id = TRY(run->text("id"));
    auto mode = TRY(run->text("mode"));
    bundle.mode = TRY(parse_true_source_mode(mode));
    bundle.status = TRY(run->text("status"));
    bundle.verified_at = TRY(run->optional_text("verified_at"));
    return std::optional<TrueSourceBundle>(std::move(bundle));
}

boost::asio::awaitable<Result<std::optional<TrueSourceBundle>>>
get_true_source_bundle(storage::StorageEngine const& storage, std::string message_id)
{
    // The callback owns its copy of the message id, so it does not depend on the parameter of this
    // coroutine.
    std::function<Result<std::optional<TrueSourceBundle>>(storage::Connection&)> query =
        [message_id = std::move(message_id)](storage::Connection& connection) {
            return read_true_source_bundle(connection, message_id);
        };
    auto read = co_await storage.read<std::optional<TrueSourceBundle>>(std::move(query));
    co_return read;
}

// ordered_json writes keys in the order they are first assigned, so moving a line here changes the
// output. An absent optional keeps its key with a null value.
ordered_json to_json(TrueSourceReference const& reference)
{
    ordered_json out;
    out["referenceId"] = reference.reference_id;
    out["sourceId"] = reference.source_id;
    out["kind"] = true_source_kind_text(reference.kind);
    out["title"] = text_or_null<ordered_json>(reference.title);
    out["publisher"] = text_or_null<ordered_json>(reference.publisher);
    out["authorityLevel"] = reference.authority_level;
    out["publishedAt"] = text_or_null<ordered_json>(reference.published_at);
    out["effectiveAt"] = text_or_null<ordered_json>(reference.effective_at);
    out["applicableRegion"] = text_or_null<ordered_json>(reference.applicable_region);
    out["publicUrl"] = text_or_null<ordered_json>(reference.public_url);
    out["locatorKind"] = reference.locator_kind;
    out["locator"] = reference.locator;
    out["excerpt"] = text_or_null<ordered_json>(reference.excerpt);
    out["checkedAt"] = reference.checked_at;
    return out;
}

ordered_json to_json(TrueSourceClaim const& claim)
{
    ordered_json out;
    out["claimId"] = claim.claim_id;
    out["text"] = claim.text;
    out["claimKind"] = claim.claim_kind;
    out["criticality"] = claim.criticality;
    out["verdict"] = verification_verdict_text(claim.verdict);
    out["reason"] = text_or_null<ordered_json>(claim.reason);
    // Starting from an explicit array makes a claim without references come out as [] and not as
    // null.
    auto references = ordered_json::array();
    for (auto const& reference : claim.references)
        references.push_back(to_json(reference));
    out["references"] = std::move(references);
    return out;
}

ordered_json to_json(TrueSourceBundle const& bundle)
{
    ordered_json out;
    out["runId"] = bundle.run_id;
    out["mode"] = true_source_mode_text(bundle.mode);
    out["status"] = bundle.status;
    out["sourceCount"] = bundle.source_count;
    out["claimCount"] = bundle.claim_count;
    out["verifiedClaimCount"] = bundle.verified_claim_count;
    out["verifiedAt"] = text_or_null<ordered_json>(bundle.verified_at);
    // A run without claims likewise gives an empty array, next to a claimCount of 0.
    auto claims = ordered_json::array();
    for (auto const& claim : bundle.claims)
        claims.push_back(to_json(claim));
    out["claims"] = std::move(claims);
    return out;
}

} // namespace tarvex::true_sources
