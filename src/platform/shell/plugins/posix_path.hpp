#pragma once
// POSIX path arithmetic on text, with the rules front-end developers know from Node's
// path.posix: nothing touches the file system except resolve's use of the working directory.

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell::plugins::posix_path {

[[nodiscard]] bool is_absolute(std::string_view path);
// Removes "." and empty segments, folds ".." and keeps one trailing slash; "" gives ".".
[[nodiscard]] std::string normalize(std::string_view path);
// Joins the non-empty parts with "/" and normalizes; no parts give ".".
[[nodiscard]] std::string join(std::vector<std::string> const& parts);
// Resolves right to left until a part is absolute, then against the working directory; the
// result is normalized and has no trailing slash.
[[nodiscard]] std::string resolve(std::vector<std::string> const& parts, std::string_view working_directory);
[[nodiscard]] std::string dirname(std::string_view path);
// The last segment; `suffix` is removed when the segment ends with it and is longer than it.
[[nodiscard]] std::string basename(std::string_view path, std::string_view suffix = {});
// The last segment's extension with its dot; "" for none and for names that begin with their only dot.
[[nodiscard]] std::string extname(std::string_view path);

} // namespace tarvex::shell::plugins::posix_path
