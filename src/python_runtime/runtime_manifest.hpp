#pragma once
// The dedicated runtime's manifest on the update hosts: the runtime build it offers for each
// platform, and the texts its signature fields travel in.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::python_runtime {

struct PythonRuntimePlatform {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string executable;               // the interpreter inside the unpacked archive; "/" or "\" separate
    std::optional<std::string> signature; // base64 of a minisign signature file; null or absent: none
};

struct PythonRuntimeManifest {
    std::string version;
    std::string min_app_version;
    std::map<std::string, PythonRuntimePlatform, std::less<>> platforms; // keys in byte order
};

// Strict records: a known key twice or a missing one fails, unknown keys are ignored; a platform
// key given twice keeps the later entry. The failure is the reader's text, quoted whole in the
// download's manifest failure.
[[nodiscard]] TextResult<PythonRuntimeManifest> decode_python_runtime_manifest(std::string_view text);

// The entry under exactly `key`; runtimeIntegrity naming the published keys otherwise.
[[nodiscard]] Result<PythonRuntimePlatform> select_python_runtime_platform(PythonRuntimeManifest const& manifest,
                                                                          std::string_view key);

// Strict base64 (canonical padding, no white space), then UTF-8: the built-in key and the
// signature field. runtimeIntegrity "Python 运行时签名 base64 无效: ..." or "... 不是 UTF-8: ...".
[[nodiscard]] Result<std::string> decode_signature_text(std::string_view text);

} // namespace tarvex::python_runtime
