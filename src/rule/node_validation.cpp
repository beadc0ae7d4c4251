#include "rule/node_validation.hpp"

#include "rule/dsl_rules.hpp"
#include "scripts/script_sandbox.hpp"

namespace tarvex::rule {

Result<void> validate_user_node_by_kind(UserNodeManifest const& manifest)
{
    if (auto failed = validate_user_node_manifest(manifest))
        return std::unexpected(AppError::invalid_input(std::move(*failed)));
    if (manifest.kind == UserNodeKind::Script) {
        auto found = scripts::find_forbidden_identifiers(manifest.source);
        if (!found.empty())
            return std::unexpected(AppError::security_violation(scripts::forbidden_identifiers_message(found)));
        return {};
    }
    auto parsed = parse_dsl_rules(manifest);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    return {};
}

} // namespace tarvex::rule
