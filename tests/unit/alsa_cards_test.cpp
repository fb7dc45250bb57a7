#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "port/posix/device_set_alsa.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
class AlsaCards : public ::testing::Test {
  protected:
    // Opening an existing name would only rewrite the same file and keep its inode, so a replaced
    // card needs the rename used below.
    void Node(const std::string& name) { std::ofstream(folder_ / name).put('x'); }
    uint64_t Signature() const { return up_alsa_cards_signature(folder_.c_str()); }

    tvtest::TempDir temp_{"tonvela-cards"};
    const fs::path folder_ = temp_.path();
};

TEST_F(AlsaCards, ACardAddedRemovedOrReplacedChangesTheSignatureAndNothingElseDoes) {
    const uint64_t none = Signature();
    EXPECT_EQ(Signature(), none) << "the same folder read twice";

    Node("controlC0");
    const uint64_t one = Signature();
    EXPECT_NE(one, none) << "a card plugged in";

    // A card's other nodes and the timer come and go with streams, not with cards.
    Node("pcmC0D0p");
    Node("timer");
    EXPECT_EQ(Signature(), one);

    Node("controlC1");
    const uint64_t two = Signature();
    EXPECT_NE(two, one);
    EXPECT_NE(two, none);

    fs::remove(folder_ / "controlC1");
    EXPECT_EQ(Signature(), one) << "the second card unplugged";

    // Another card under the same index: a new node (both exist at once, so the inode differs).
    Node("controlC0.new");
    fs::rename(folder_ / "controlC0.new", folder_ / "controlC0");
    EXPECT_NE(Signature(), one) << "a card replaced under its index";

    fs::remove(folder_ / "controlC0");
    // Back to the first value: the signature depends on the cards present now, not on what
    // happened before.
    EXPECT_EQ(Signature(), none);
}

TEST_F(AlsaCards, NoFolderIsNoCardsAndItsAppearanceCounts) {
    const uint64_t empty = Signature();
    fs::remove_all(folder_);
    // A missing folder has a stable signature of its own, different from that of an empty one.
    const uint64_t missing = Signature();
    EXPECT_EQ(Signature(), missing);
    EXPECT_NE(missing, empty);
}
}  // namespace
