#pragma once
// The writes of user nodes, each one job of the write actor in an immediate transaction: the
// row, its lifecycle event and its audit entry are written together or not at all, so a failed
// command leaves nothing half done and a retry finds the state it started from.
// Run them with writer.submit(SaveUserNode{...}).

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "rule/user_node.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::rule {

enum class LifecycleEventType { Created, Promoted, Demoted, ComplianceMarkedReview, ComplianceMarkedInvalid, Broken, Deprecated };
[[nodiscard]] std::string_view lifecycle_event_type_text(LifecycleEventType type);
[[nodiscard]] std::optional<NodeMaturity> parse_node_maturity(std::string_view text);
[[nodiscard]] std::optional<PromotionDecision> parse_promotion_decision(std::string_view text);
// "Pending", "Accepted", ...: the names audit details carry.
[[nodiscard]] std::string_view promotion_decision_audit_name(PromotionDecision decision);
// The audit action of a decision: "maturity_promotion_offered" for pending, and so on.
[[nodiscard]] std::string_view promotion_decision_action(PromotionDecision decision);

// The hash a confirmation is given for: SHA-256 hex of the compact JSON
// [kind, source, inputs_schema, outputs_schema], the fields whose change clears a confirmation.
// Stored schema texts are hashed as the JSON they hold (a text that is not JSON as a string).
[[nodiscard]] std::string user_node_content_sha256(std::string_view kind, std::string_view source,
                                                   std::string_view inputs_schema, std::string_view outputs_schema);
[[nodiscard]] std::string user_node_content_sha256(UserNodeManifest const& manifest);

// True when the two differ in what the node does: kind, source (bytes) or a schema (as JSON
// values, integers never equal to floats). Name, version, description and author do not count.
[[nodiscard]] bool manifest_content_differs(UserNodeManifest const& stored, UserNodeManifest const& updated);

// A new row, unconfirmed and disabled, its 'created' event and "script_node_saved"; or, when the
// caller allows it, the update of the existing row and "script_node_saved", keeping the user's
// confirmation only while nothing that decides what the node does has changed. The stored row
// is read in the same job, so two saves of one id at once answer as one after the other.
struct SaveUserNode {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    UserNodeManifest manifest;
    bool allow_overwrite = false;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Sets the confirmation and writes "script_node_confirmed". With a content hash, the row is read
// again and a node whose content no longer has that hash is refused, nothing written.
struct ConfirmUserNode {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    std::optional<std::string> content_sha256;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Enables (only a confirmed node) or disables, and writes the audit entry. The check and the
// update are one statement, so a save that clears the confirmation meanwhile is seen.
struct SetUserNodeEnabled {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    bool enabled = false;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// deprecated_at, the 'deprecated' event and "node_deprecated". An unknown id fails on the event's
// foreign key.
struct DeprecateNode {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// compliance 'invalid', the 'broken' event and "node_broken".
struct MarkNodeBroken {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    std::string reason;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// The user's answer to a promotion offer: the decision columns and its audit entry; an accepted
// offer on an experimental node also raises it to beta with its 'promoted' event.
struct RecordPromotionDecision {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    PromotionDecision decision = PromotionDecision::Pending;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Sets any maturity (the only road to production), recording 'promoted' when the target ranks
// above the stored maturity and 'demoted' otherwise, and "node_demoted".
struct SetNodeMaturity {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string node_id;
    NodeMaturity target = NodeMaturity::Experimental;
    std::string reason;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

} // namespace tarvex::rule
