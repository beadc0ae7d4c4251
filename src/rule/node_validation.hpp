#pragma once
// The checks every user node passes before it is saved, validated or run: the field checks, then
// the check by its kind (the forbidden-identifier scan of a script, the parse of a rule file).

#include "core/result.hpp"
#include "rule/user_node.hpp"

namespace tarvex::rule {

// invalidInput for a field check or a rule file that does not parse; securityViolation for a
// script that names a forbidden identifier. A script is only scanned, never compiled here.
[[nodiscard]] Result<void> validate_user_node_by_kind(UserNodeManifest const& manifest);

} // namespace tarvex::rule
