#pragma once
// Fake interpreters: shell scripts that answer the version probe and the pip check as a real
// Python would, or misbehave as a test needs.

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace tarvex::python_runtime::testing {

struct FakePython {
    std::string version = "3.11.2";
    bool pip = true;
    // Replaces the probe's answer when set: printed as it stands (a warning, a hang, ...).
    std::string probe_body;
};

// The script's text.
inline std::string fake_python_script(FakePython const& fake)
{
    std::string probe = fake.probe_body.empty()
                            ? "echo '{\"executable\": \"'\"$0\"'\", \"version\": \"" + fake.version + "\"}'; exit 0"
                            : fake.probe_body;
    return "#!/bin/sh\n"
           "if [ \"$1\" = \"-c\" ]; then " + probe + "; fi\n"
           "if [ \"$1\" = \"-m\" ] && [ \"$2\" = \"pip\" ]; then exit " + std::string(fake.pip ? "0" : "1") + "; fi\n"
           "exit 2\n";
}

inline std::filesystem::path write_fake_python(std::filesystem::path const& path, FakePython const& fake)
{
    tarvex::testing::write_file(path, fake_python_script(fake));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace tarvex::python_runtime::testing
