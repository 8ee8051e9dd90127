// Keys by place in blocks: every place written reads back, across the
// blocks' edges, and keeping the first keys keeps them as they were.
#include "key_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "digest.h"

namespace {

Digest digest_of(std::size_t place) {
  Digest digest;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) digest.bytes[i] = static_cast<unsigned char>(place * 7 + i);
  return digest;
}

TEST(KeyBlocks, EveryPlaceWrittenReadsBackAndKeepingTheFirstKeepsThem) {
  // A block holds 1,024 digests: counts around its edges, and several blocks.
  for (const std::size_t count : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(count);
    Key_blocks<Digest> keys(count);
    EXPECT_EQ(keys.size(), count);
    EXPECT_EQ(keys.empty(), count == 0);
    // Written back to front, as workers write in no order.
    for (std::size_t place = count; place-- > 0;) keys[place] = digest_of(place);
    for (std::size_t place = 0; place < count; ++place) ASSERT_EQ(keys[place], digest_of(place)) << place;
    for (const std::size_t kept : {count, count / 2, std::size_t{1}, std::size_t{0}}) {
      if (kept > keys.size()) continue;
      keys.keep_first(kept);
      EXPECT_EQ(keys.size(), kept);
      for (std::size_t place = 0; place < kept; ++place) ASSERT_EQ(keys[place], digest_of(place)) << place;
    }
  }
  // Moved, the keys go with their room.
  Key_blocks<Digest> from(3000);
  from[2999] = digest_of(2999);
  const Key_blocks<Digest> to = std::move(from);
  EXPECT_EQ(to.size(), 3000u);
  EXPECT_EQ(to[2999], digest_of(2999));
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): moved from, it is empty
}

}  // namespace
