#include "cli/peer_choice.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "core/base/hex.hpp"

namespace tavro::cli {
namespace {

// Two ids that share their first eight digits, one that does not, and this
// device's own.
const std::string alpha = "031f514f00000000000000000000000000000000000000000000000000000000";
const std::string beta = "031f514fab000000000000000000000000000000000000000000000000000000";
const std::string gamma = "9a00000000000000000000000000000000000000000000000000000000000000";
const std::string own = "77e1000000000000000000000000000000000000000000000000000000000000";

const std::vector<KnownPeer> peers{{alpha, "laptop"}, {beta, "phone"}, {gamma, "phone"}};

std::string chosen(const std::string& text) {
  auto peer = choose_peer(peers, own, text);
  return peer ? peer->id : "error: " + peer.error().text();
}

TEST(ChoosePeer, ByPrefixOrNameWhenOneDeviceFits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"031f514fab", beta},
      {"031F514FAB", beta},  // as a person may type it
      {"9a000000", gamma},
      {"laptop", alpha},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(chosen(text), id) << text;
}

TEST(ChoosePeer, RefusesWhatFitsNoneOrSeveral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"031f514f",
       "error: 031f514f matches more than one paired device:\n  " + alpha + "  laptop\n  " + beta + "  phone"},
      {"phone", "error: phone matches more than one paired device:\n  " + beta + "  phone\n  " + gamma + "  phone"},
      {"031f514", "error: no paired device is named 031f514"},  // too short for a prefix
      {"deadbeef", "error: no paired device has an id starting with deadbeef"},
      {"tablet", "error: no paired device is named tablet"},
      // 64 digits that are no device's key: not a prefix of anything either.
      {std::string(63, '0') + "1", "error: no paired device has the id " + std::string(63, '0') + "1"},
      {"77e10000", "error: 77e10000 is this device itself"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(chosen(text), outcome) << text;
}

// A real device's id: only a valid key counts as a whole id.
std::string real_id() {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return hex_encode(pk);
}

TEST(ChoosePeer, AWholeIdMustBePairedAndNotOurOwn) {
  const std::string paired = real_id(), mine = real_id(), stranger = real_id();
  const std::vector<KnownPeer> known{{paired, "laptop"}};
  EXPECT_EQ(choose_peer(known, mine, paired)->id, paired);
  EXPECT_EQ(choose_peer(known, mine, mine).error().text(), mine + " is this device itself");
  EXPECT_EQ(choose_peer(known, mine, stranger).error().text(), "no paired device has the id " + stranger);
  // Without our own id (an older program) a send to it is just not paired.
  EXPECT_EQ(choose_peer(known, std::nullopt, mine).error().text(), "no paired device has the id " + mine);
}

}  // namespace
}  // namespace tavro::cli
