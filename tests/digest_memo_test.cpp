// The digest a node keeps: raw bytes in, the same digest text out.
#include "digest_memo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(DigestMemo, KeepsTheDigestTheTextSpellsAndGivesItBack) {
  Digest_memo memo;
  EXPECT_TRUE(memo.empty());
  EXPECT_EQ(memo.text(), "");
  // One memo takes the texts in turn with no reset between them, so a later digest has to replace
  // the earlier one whole. The text of 128 zeros must count as a digest, not as an empty memo.
  for (const std::string& text : {reference_sha512(""), reference_sha512("abc"), std::string(128, 'f'),
                                  std::string(128, '0'), "0123456789abcdef" + std::string(112, '9')}) {
    memo = text;
    EXPECT_FALSE(memo.empty());
    EXPECT_EQ(memo.text(), text);
    EXPECT_EQ(memo, text);
  }
  Digest_memo copy = memo;
  EXPECT_EQ(copy, memo);
  copy = reference_sha512("other");
  EXPECT_FALSE(copy == memo);
  // An empty string is accepted and brings the memo back to its default-constructed state.
  copy = std::string();
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(copy == memo);
  EXPECT_EQ(copy, Digest_memo());
}

TEST(DigestMemoDeathTest, TextThatIsNoDigestStopsTheRun) {
  Digest_memo memo;
  // One character short, then the right length in uppercase: both end the process with status 3.
  EXPECT_EXIT(memo = std::string(127, 'a'), testing::ExitedWithCode(3), "Assertion failed: digest_bytes_of_text");
  EXPECT_EXIT(memo = std::string(128, 'A'), testing::ExitedWithCode(3), "Assertion failed: digest_bytes_of_text");
}

}  // namespace
