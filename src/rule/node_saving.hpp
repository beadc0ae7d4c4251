#pragma once
// Saving a user node: the checks, then a new row (always unconfirmed and disabled) or, when the
// caller says so, an overwrite that keeps the user's confirmation only when nothing that decides
// what the node does has changed.

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "rule/user_node.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::rule {

// Failures are AppErrors whose display text is the command's answer: the checks' errors, the
// loader's text, "节点 ID 已存在；如果你要覆盖保存，请显式确认", or the write's error.
[[nodiscard]] boost::asio::awaitable<Result<void>> save_user_node(storage::StorageEngine const& storage,
                                                                  UserNodeManifest manifest, bool allow_overwrite);

} // namespace tarvex::rule
