// The digest value: the 64 bytes a SHA-512 gives, its text of 128 lowercase
// hexadecimal characters, and the order that groups sort by.
#include "digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string fox_digest =
    "07e547d9586f6a73f73fbac0435ed76951218fb7d0c8d788a309d785436bbb642e93a252a954f23912547d1e8a3b5ed6e1bfd7097821233f"
    "a0538f3db854fee6";
const std::string empty_digest =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
    "538327af927da3e";

// Hashes the bytes in one piece; the test with uneven pieces below feeds the context itself.
Digest digest_of(const std::string& bytes) {
  platform::Sha512 context;
  context.add(bytes.data(), bytes.size());
  return finish_digest(context);
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest_text(digest_of("The quick brown fox jumps over the lazy dog")), fox_digest);
  EXPECT_EQ(digest_text(digest_of("")), empty_digest);
  // Other tests take their expected digests from reference_sha512, so it is held to a known vector
  // here too.
  EXPECT_EQ(reference_sha512(""), empty_digest);
}

TEST(Digest, TextIsLowercaseOfEveryByteAndReadsBack) {
  // Digests whose bytes include values below 16 (written with a leading 0)
  // and above 9 (written as letters).
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Lengths run from 37 to 740 bytes. From seed 4 on (148 bytes) the input is longer than one
    // 128-byte SHA-512 block, and the smallest length still leaves something after the first 5
    // bytes.
    const std::string bytes = random_bytes(seed * 37, seed);
    platform::Sha512 context;
    // Fed in uneven pieces, an empty one included.
    context.add(bytes.data(), 5);
    context.add(bytes.data() + 5, 0);
    context.add(bytes.data() + 5, bytes.size() - 5);
    const Digest digest = finish_digest(context);
    const std::string text = digest_text(digest);
    EXPECT_EQ(text, reference_sha512(bytes));
    Digest parsed;
    ASSERT_TRUE(parse_digest_text(text, parsed)) << text;
    EXPECT_EQ(parsed, digest);
  }
}

TEST(Digest, ParsesExactlyDigestText) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The wrong last characters are the neighbours of the accepted ranges: '/' comes just before
  // '0', ':' just after '9', '`' just before 'a' and 'g' just after 'f'. The bytes 0x80 and 0xff
  // are negative where char is signed, so a table lookup or a comparison has to cope with them.
  const Case cases[] = {
      {fox_digest, true},
      {empty_digest, true},
      {std::string(128, '0'), true},
      {"0123456789abcdef" + std::string(112, 'f'), true},
      {"", false},
      {std::string(127, 'a'), false},
      {std::string(129, 'a'), false},
      {std::string(256, 'a'), false},
      {"A" + std::string(127, 'a'), false},
      {std::string(127, 'a') + "g", false},
      {std::string(127, 'a') + " ", false},
      {std::string(127, 'a') + "/", false},
      {std::string(127, 'a') + ":", false},
      {std::string(127, 'a') + "`", false},
      {std::string(127, 'a') + std::string(1, '\0'), false},
      {"/" + std::string(127, 'a'), false},
      {std::string(64, 'a') + "\xff" + std::string(63, 'a'), false},
      {std::string(64, 'a') + "\x80" + std::string(63, 'a'), false},
  };
  for (const Case& c : cases) {
    Digest digest;
    // After a refusal the digest is not looked at, so the test promises nothing about what it then
    // holds.
    EXPECT_EQ(parse_digest_text(c.text, digest), c.expected) << "[" << c.text << "]";
    if (c.expected) {
      EXPECT_EQ(digest_text(digest), c.text);
    }
  }
}

TEST(Digest, OrderAndHeadAgreeWithTheText) {
  std::vector<Digest> digests;
  // The last two texts have their single 1 in the 16th and the 17th digit, on either side of the
  // end of the eighth byte.
  for (const std::string& text :
       {std::string(128, 'f'), std::string(128, '0'), empty_digest, fox_digest,
        std::string(15, '0') + "1" + std::string(112, '0'), std::string(16, '0') + "1" + std::string(111, '0')}) {
    Digest digest;
    ASSERT_TRUE(parse_digest_text(text, digest));
    digests.push_back(digest);
  }
  std::vector<Digest> by_value = digests;
  std::sort(by_value.begin(), by_value.end());
  std::vector<Digest> by_text = digests;
  // Sorting by text is a fair yardstick because '0' to '9' come before 'a' to 'f' in ASCII, so
  // lowercase text of one length sorts as the bytes do.
  std::sort(by_text.begin(), by_text.end(),
            [](const Digest& a, const Digest& b) { return digest_text(a) < digest_text(b); });
  EXPECT_EQ(by_value, by_text);
  // Less or equal, not less: a head is a single number, and different digests may share it.
  for (std::size_t i = 1; i < by_value.size(); ++i) EXPECT_LE(by_value[i - 1].head(), by_value[i].head());
  Digest one;
  ASSERT_TRUE(parse_digest_text(std::string(15, '0') + "1" + std::string(112, '0'), one));
  // A 1 in the 16th digit is the lowest bit of the first eight bytes when they are read most
  // significant byte first, which gives 1.
  EXPECT_EQ(one.head(), 1u);
}

}  // namespace
