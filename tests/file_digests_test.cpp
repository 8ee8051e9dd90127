// File sizes and the partial and full digests of real files, checked against
// an independent SHA-512 of the same bytes.
#include "file_digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace {

// The functions take bare names relative to the current directory.
void enter(const Temp_dir& dir) { ASSERT_EQ(chdir(dir.path().c_str()), 0); }

// What the partial digest covers: the first and the last 512 bytes, or the
// whole content when it is no longer than 512 bytes.
std::string partial_input(const std::string& content) {
  if (content.size() <= 512) return content;
  return content.substr(0, 512) + content.substr(content.size() - 512);
}

TEST(FileDigests, PartialAndFullOfFilesAroundTheReadSizes) {
  const std::size_t sizes[] = {0, 1, 511, 512, 513, 1023, 1024, 1025, 4096, 1024000, 1024001, 2048000, 2100000};
  Temp_dir dir;
  enter(dir);
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    const std::string name = std::string("f").append(std::to_string(size)).append(".bin");
    const std::string content = random_bytes(size, seed++);
    dir.write(name, content);
    Captured_console console;
    std::string full;
    std::string partial;
    ASSERT_TRUE(SHA512_of_file(name, full)) << size;
    ASSERT_TRUE(partial_SHA512_of_file(name, partial)) << size;
    EXPECT_EQ(full, reference_sha512(content)) << size;
    EXPECT_EQ(partial, reference_sha512(partial_input(content))) << size;
    // Up to 512 bytes, and at exactly 1,024, the two digests cover the same
    // bytes.
    EXPECT_EQ(partial == full, size <= 512 || size == 1024) << size;
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
  }
}

TEST(FileDigests, PartialOfOverlappingHeadAndTailAddsSharedBytesTwice) {
  Temp_dir dir;
  enter(dir);
  const std::string content = random_bytes(513, 99);
  dir.write("f", content);
  std::string partial;
  ASSERT_TRUE(partial_SHA512_of_file("f", partial));
  // Bytes 0 to 511, then bytes 1 to 512.
  EXPECT_EQ(partial, reference_sha512(content.substr(0, 512) + content.substr(1, 512)));
}

TEST(FileDigests, PartialIgnoresTheMiddle) {
  Temp_dir dir;
  enter(dir);
  std::string a = random_bytes(5000, 7);
  std::string b = a;
  b[2500] = static_cast<char>(b[2500] ^ 1);
  dir.write("a", a);
  dir.write("b", b);
  std::string pa, pb, fa, fb;
  ASSERT_TRUE(partial_SHA512_of_file("a", pa));
  ASSERT_TRUE(partial_SHA512_of_file("b", pb));
  ASSERT_TRUE(SHA512_of_file("a", fa));
  ASSERT_TRUE(SHA512_of_file("b", fb));
  EXPECT_EQ(pa, pb);
  EXPECT_NE(fa, fb);
}

TEST(FileSize, SizesOfRealFiles) {
  Temp_dir dir;
  enter(dir);
  dir.write("empty", "");
  dir.write("small", "12345");
  // A sparse file longer than 4 GiB: the high half of the size counts.
  const std::uint64_t huge = (5ULL << 30) + 3;
  {
    const int fd = open("huge", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
    close(fd);
  }
  // The low half all ones.
  const std::uint64_t low_all_ones = 0xFFFFFFFFULL;
  {
    const int fd = open("low", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(low_all_ones)), 0);
    close(fd);
  }
  struct Case {
    const char* name;
    std::uint64_t expected;
  };
  const Case cases[] = {{"empty", 0}, {"small", 5}, {"huge", huge}, {"low", low_all_ones}};
  Captured_console console;
  for (const Case& c : cases) {
    std::uint64_t size = 12345678;
    EXPECT_TRUE(get_file_size(c.name, size)) << c.name;
    EXPECT_EQ(size, c.expected) << c.name;
  }
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(FileSize, MissingFileHasNoSizeAndNothingIsSaid) {
  Temp_dir dir;
  enter(dir);
  Captured_console console;
  std::uint64_t size = 77;
  EXPECT_FALSE(get_file_size("missing.bin", size));
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(FileDigests, FileThatCannotBeOpenedLeavesTheResultAlone) {
  Temp_dir dir;
  enter(dir);
  Captured_console console;
  std::string full = "untouched";
  std::string partial = "untouched too";
  EXPECT_FALSE(SHA512_of_file("missing.bin", full));
  EXPECT_FALSE(partial_SHA512_of_file("missing.bin", partial));
  EXPECT_EQ(full, "untouched");
  EXPECT_EQ(partial, "untouched too");
  EXPECT_EQ(console.err(),
            "SHA512_of_file() can't open file missing.bin GetLastError [No such file or directory]\n"
            "partial_SHA512_of_file() can't open file missing.bin No such file or directory\n");
  EXPECT_EQ(console.out(), "");
}

TEST(FileDigests, FileThatCannotBeReadLeavesTheResultAlone) {
  // A directory opens for reading, but a read of it fails.
  Temp_dir dir;
  enter(dir);
  dir.make_dir("d");
  std::string full = "untouched";
  std::string partial = "untouched too";
  {
    Captured_console console;
    EXPECT_FALSE(SHA512_of_file("d", full));
    EXPECT_EQ(console.err(), "SHA512_of_file() can't read file d\n");
    EXPECT_EQ(console.out(), "");
  }
  {
    Captured_console console;
    EXPECT_FALSE(partial_SHA512_of_file("d", partial));
    EXPECT_EQ(console.out(), "partial_SHA512_of_file() can't read file d\n");
    EXPECT_EQ(console.err(), "");
  }
  EXPECT_EQ(full, "untouched");
  EXPECT_EQ(partial, "untouched too");
  EXPECT_EQ(get_xattr(dir / "d", "user.TWS_FULL_SHA512"), "<absent>");
  EXPECT_EQ(get_xattr(dir / "d", "user.TWS_PART_SHA512"), "<absent>");
}

TEST(FileDigests, NamesAreTakenRelativeToTheCurrentDirectory) {
  Temp_dir dir;
  dir.write("one/same", "first");
  dir.write("two/same", "second");
  std::string digest;
  ASSERT_EQ(chdir((dir / "two").c_str()), 0);
  ASSERT_TRUE(SHA512_of_file("same", digest));
  EXPECT_EQ(digest, reference_sha512("second"));
  ASSERT_EQ(chdir((dir / "one").c_str()), 0);
  ASSERT_TRUE(partial_SHA512_of_file("same", digest));
  EXPECT_EQ(digest, reference_sha512("first"));
}

}  // namespace
