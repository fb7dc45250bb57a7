/*
 * Makes two folders from one prefix and checks that their paths differ, that one is owner-only
 * under /tmp, and that scope end removes it with its contents.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndGoesWithWhatItHoldsEvenWithoutItsRights) {
    std::string kept;
    {
        tvtest::TempDir a("tonvela-selftest");
        tvtest::TempDir b("tonvela-selftest");
        kept = a.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().rfind("/tmp/tonvela-selftest-", 0), 0u) << a.path();
        EXPECT_EQ(fs::status(a.path()).permissions(), fs::perms::owner_all);
        fs::create_directories(a.File("sub"));
        std::ofstream(a.File("sub/file")) << "x";
        ASSERT_TRUE(fs::exists(a.File("sub/file")));
        // Entries cannot be unlinked from a folder without its write right, so the removal depends
        // on the destructor adding the owner's rights back first.
        fs::permissions(a.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
