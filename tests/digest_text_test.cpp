// Digest text: SHA-512 as 128 lowercase hexadecimal characters, and the
// digests of collections of strings.
#include "digest_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>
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

TEST(DigestText, KnownVectors) {
  EXPECT_EQ(SHA512_of_strings(std::vector<std::string>{"The quick brown fox jumps over the lazy dog"}), fox_digest);
  EXPECT_EQ(SHA512_of_strings(std::vector<std::string>{}), empty_digest);
  // An empty collection and a collection of one empty string feed no bytes to the hash, so they
  // cannot be told apart by their digest.
  EXPECT_EQ(SHA512_of_strings(std::vector<std::string>{""}), empty_digest);
  EXPECT_EQ(SHA512_of_wstrings(std::vector<native_string>{}), empty_digest);
  EXPECT_EQ(reference_sha512(""), empty_digest);
}

TEST(DigestText, FinishGivesLowercaseTextOfEveryByte) {
  // Digests whose bytes include values below 16 (written with a leading 0)
  // and above 9 (written as letters).
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // The shortest input has 37 bytes, so the split after byte 5 stays inside it; the longest has
    // 740.
    const std::string bytes = random_bytes(seed * 37, seed);
    platform::Sha512 context;
    // Fed in uneven pieces, an empty one included.
    context.add(bytes.data(), 5);
    context.add(bytes.data() + 5, 0);
    context.add(bytes.data() + 5, bytes.size() - 5);
    const std::string text = SHA512_finish_to_hex(context);
    EXPECT_EQ(text, reference_sha512(bytes));
    // What the writer produces has to be accepted by the recogniser, or stored digests would be
    // refused when read back.
    EXPECT_TRUE(is_digest_text(text)) << text;
  }
}

TEST(DigestText, CollectionsDigestTheirConcatenation) {
  using Strings = std::vector<std::string>;
  struct Case {
    Strings elements;
    std::string concatenation;
  };
  // Nothing marks the border between elements: {"ab"} and {"a", "b"} give one digest, and empty
  // elements leave no trace. A caller that needs the borders to count must put them into the
  // strings. The element with a zero byte is built with its length, 3, since the literal alone
  // would end at "a".
  const Case cases[] = {
      {{"ab"}, "ab"},
      {{"a", "b"}, "ab"},
      {{"", "a", "", "b", ""}, "ab"},
      {{"ba"}, "ba"},
      // The same element twice is digested twice.
      {{"x", "x"}, "xx"},
      {{empty_digest, empty_digest}, empty_digest + empty_digest},
      {{std::string("a\0b", 3)}, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SHA512_of_strings(c.elements), reference_sha512(c.concatenation)) << c.concatenation;
  }
  // The digest is not that of a set: a repeated element counts again, and swapping two different
  // elements changes the result.
  EXPECT_NE(SHA512_of_strings(Strings{"x", "x"}), SHA512_of_strings(Strings{"x"}));
  EXPECT_NE(SHA512_of_strings(Strings{"a", "b"}), SHA512_of_strings(Strings{"b", "a"}));
}

TEST(DigestText, CollectionsAreReadInTheirOwnOrder) {
  // A multiset keeps equal texts and orders them; a list is taken as it is.
  const std::multiset<std::string> ordered{"b", "a", "b"};
  // The multiset hands out a, b, b whatever order it was filled in, while the list below keeps b,
  // a, b. A caller that wants a digest independent of insertion order has to pass a sorted
  // collection.
  EXPECT_EQ(SHA512_of_strings(ordered), reference_sha512("abb"));
  const std::list<std::string> unordered{"b", "a", "b"};
  EXPECT_EQ(SHA512_of_strings(unordered), reference_sha512("bab"));
}

TEST(DigestText, NativeStringCollections) {
  // Native strings are bytes on POSIX, digested as they are.
  const std::set<native_string> paths{"/b/", "/a/", "/\xff/"};
  // The path with byte 0xff comes last because std::string compares its characters as unsigned,
  // even where char is signed.
  EXPECT_EQ(SHA512_of_wstrings(paths), reference_sha512("/a//b//\xff/"));
  EXPECT_EQ(SHA512_of_wstrings(std::vector<native_string>{"A"}), reference_sha512("A"));
  // The space at the end of the first element is part of the input; without it the joined text
  // would not be the known sentence.
  EXPECT_EQ(SHA512_of_wstrings(std::vector<native_string>{"The quick brown fox ", "jumps over the lazy dog"}),
            fox_digest);
}

TEST(DigestText, RecognisesDigestText) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The refused characters sit right beside the accepted ranges, as ':' does after '9', so a bound
  // that is off by one shows up. The 256 characters catch a check that looks only at whether the
  // length is a multiple of 128.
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
    EXPECT_EQ(is_digest_text(c.text), c.expected) << "[" << c.text << "]";
    // The array is left uninitialised because only the verdict counts here. Both functions are
    // asked about the same text and must agree, so a text that is recognised can also be
    // converted.
    unsigned char bytes[64];
    EXPECT_EQ(digest_bytes_of_text(c.text, bytes), c.expected) << "[" << c.text << "]";
  }
}

TEST(DigestText, BytesOfTextAreTheDigestsBytes) {
  platform::Sha512 context;
  context.add("abc", 3);
  // Two contexts get the same input, one finished to raw bytes and one to text, so the comparison
  // does not depend on finishing one context twice. Comparing with the raw bytes also catches a
  // swapped pair of digits or a reversed order, which a round trip through text could miss.
  const platform::Sha512::Digest digest = context.finish();
  platform::Sha512 again;
  again.add("abc", 3);
  unsigned char bytes[64];
  ASSERT_TRUE(digest_bytes_of_text(SHA512_finish_to_hex(again), bytes));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes));
}

}  // namespace
