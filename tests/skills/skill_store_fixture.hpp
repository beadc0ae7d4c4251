#pragma once
// A profile store in a private temporary folder: a shared root, then the profile's skills folder,
// and helpers that write skills and list what the review area holds.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "skill_fixture.hpp"
#include "support/files.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills::testing {

class SkillStoreTest : public SkillFolderTest {
protected:
    SkillStoreTest()
        : store{{directory / "shared", directory / "skills"}, directory / "skills", directory / "skill-review"}
    {
    }

    [[nodiscard]] std::filesystem::path shared_root() const { return store.roots.front(); }

    void write_skill(std::string const& folder, SkillFileTree const& tree, SkillOrigin origin = SkillOrigin::UserCreated)
    {
        auto const path = store.skills_dir / folder;
        ASSERT_TRUE(write_skill_tree(path, tree));
        ASSERT_TRUE(write_skill_metadata(path, origin));
    }

    // The names of the entries of a folder, sorted; none when it does not exist.
    static std::vector<std::string> list_files(std::filesystem::path const& folder)
    {
        return tarvex::testing::entry_names(folder);
    }

    ProceduralSkillStore store;
};

} // namespace tarvex::skills::testing
