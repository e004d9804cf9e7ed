// The DNS codec's unicast parts: header flags and codes, sections, EDNS0,
// compression of answer names, and TXT splitting.

#include <gtest/gtest.h>

#include "endpoint/dns/message.hpp"

namespace tavro::net::dns {
namespace {

TEST(DnsUnicast, RoundTripsHeaderSectionsAndEdns) {
  Message m;
  m.id = 0xbeef;
  m.response = true;
  m.authoritative = true;
  m.truncated = true;
  m.recursion_desired = true;
  m.rcode = Rcode::name_error;
  m.questions.push_back({"_tavro.abc.example.org", 16, class_in});
  m.records.push_back({"_tavro.abc.example.org", 16, false, 60, std::vector<std::string>{"one", "two"}});
  Record extra{"ns.example.org", 1, false, 60, std::array<uint8_t, 4>{192, 0, 2, 1}};
  extra.section = Section::additional;
  m.records.push_back(extra);
  m.edns = Edns{1232, 0, {}};

  auto back = decode(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0xbeef);
  EXPECT_TRUE(back->response && back->authoritative && back->truncated && back->recursion_desired);
  EXPECT_EQ(back->rcode, Rcode::name_error);
  ASSERT_TRUE(back->edns);
  EXPECT_EQ(back->edns->udp_size, 1232);
  ASSERT_EQ(back->records.size(), 2u);  // the OPT record is not among them
  EXPECT_EQ(back->records[0].section, Section::answer);
  EXPECT_EQ(back->records[0].name, "_tavro.abc.example.org");
  EXPECT_EQ(std::get<std::vector<std::string>>(back->records[0].data), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(back->records[1].section, Section::additional);
}

TEST(DnsUnicast, AnAnswerNamedAsTheQuestionPointsToIt) {
  Message m;
  m.questions.push_back({"_tavro.abc.example.org", 16, class_in});
  m.records.push_back({"_tavro.abc.example.org", 16, false, 60, std::vector<std::string>{"x"}});
  auto bytes = encode(m);
  // Header, question (24 name bytes + 4), then the pointer to offset 12.
  ASSERT_GT(bytes.size(), 42u);
  EXPECT_EQ(bytes[40], 0xc0);
  EXPECT_EQ(bytes[41], 12);
  EXPECT_EQ(decode(bytes)->records.at(0).name, "_tavro.abc.example.org");
}

TEST(DnsUnicast, KeepsTheQuestionsSpellingBesideItsLowerCase) {
  Message m;
  m.questions.push_back({"_TaVrO.Example.ORG", 16, class_in});
  auto back = decode(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->questions.at(0).name, "_tavro.example.org");
  EXPECT_EQ(back->questions.at(0).spelled, "_TaVrO.Example.ORG");
}

TEST(DnsUnicast, ExtendedCodesTravelInTheOptRecord) {
  Message m;
  m.response = true;
  m.rcode = Rcode::bad_version;
  m.edns = Edns{1232, 0, {}};
  auto back = decode(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, Rcode::bad_version);
}

TEST(DnsUnicast, RefusesAMisplacedOrSecondOptRecord) {
  // An OPT record (root name, type 41) in the answer section.
  std::vector<uint8_t> opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> in_answer = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  in_answer.insert(in_answer.end(), opt.begin(), opt.end());
  EXPECT_FALSE(decode(in_answer));
  std::vector<uint8_t> twice = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  twice.insert(twice.end(), opt.begin(), opt.end());
  twice.insert(twice.end(), opt.begin(), opt.end());
  EXPECT_FALSE(decode(twice));
  twice[11] = 1;
  twice.resize(twice.size() - opt.size());
  EXPECT_TRUE(decode(twice));
}

// A dot inside a label cannot be told from a label boundary once the name is
// text: written back, the name would be another one.
TEST(DnsUnicast, RefusesALabelHoldingADot) {
  std::vector<uint8_t> bytes = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                3, 'a', '.', 'b', 3, 'o', 'r', 'g', 0, 0, 16, 0, 1};
  EXPECT_FALSE(decode(bytes));
  bytes[14] = '-';
  auto fine = decode(bytes);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->questions.at(0).name, "a-b.org");
}

TEST(DnsUnicast, RefusesATxtStringRunningPastItsRecord) {
  std::vector<uint8_t> bytes = {0, 1, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3,
                                5, 'a', 'b'};
  EXPECT_FALSE(decode(bytes));
}

TEST(DnsUnicast, SplitsTxtIntoStringsOf255AndJoinsThemBack) {
  struct Case {
    size_t size;
    size_t strings;
  };
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{255, 1}, Case{256, 2}, Case{1000, 4}}) {
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    auto strings = split_txt(bytes);
    EXPECT_EQ(strings.size(), c.strings) << c.size;
    for (const auto& s : strings) EXPECT_LE(s.size(), 255u);
    EXPECT_EQ(join_txt(strings), bytes) << c.size;
  }
}

}  // namespace
}  // namespace tavro::net::dns
