// File sizes and the partial and full digests of real files, checked against
// an independent SHA-512 of the same bytes.
#include "file_digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

TEST(FileDigests, PartialAndFullOfFilesAroundTheReadSizes) {
  // clang-format off
  const std::size_t sizes[] = {
      0, 1, 511, 512, 513, 1023, 1024, 1025, 4096, 4097, 4608,  // around the partial digest's two ends
      read_whole_up_to, read_whole_up_to + 1,                   // read whole at the partial stage, or not
      full_digest_read_size, full_digest_read_size + 1,         // around the full digest's reads
      2 * full_digest_read_size, 2100000};
  // clang-format on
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
    ASSERT_TRUE(full_digest_here(name, full)) << size;
    ASSERT_TRUE(partial_digest_here(name, partial)) << size;
    EXPECT_EQ(full, reference_sha512(content)) << size;
    // Up to 4 KiB the partial pass reads the whole file and gives the full
    // digest; beyond, it reads the two ends.
    EXPECT_EQ(partial, reference_sha512(size <= read_whole_up_to ? content : partial_input(content))) << size;
    EXPECT_EQ(partial == full, size <= read_whole_up_to) << size;
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
  }
}

TEST(FileDigests, PartialIgnoresTheMiddle) {
  Temp_dir dir;
  enter(dir);
  std::string a = random_bytes(20000, 7);
  std::string b = a;
  b[10000] = static_cast<char>(b[10000] ^ 1);
  dir.write("a", a);
  dir.write("b", b);
  std::string pa, pb, fa, fb;
  ASSERT_TRUE(partial_digest_here("a", pa));
  ASSERT_TRUE(partial_digest_here("b", pb));
  ASSERT_TRUE(full_digest_here("a", fa));
  ASSERT_TRUE(full_digest_here("b", fb));
  EXPECT_EQ(pa, pb);
  EXPECT_NE(fa, fb);
}

TEST(FileDigests, FileThatCannotBeOpenedIsNamedWithItsReason) {
  // A file the user may not read; root may read any, so the digest runs as
  // another user.
  Temp_dir dir;
  dir.write("locked.bin", "secret");
  // The other user has to get into the directory, or the failure would come from the path and not
  // from the file's own mode.
  open_to_everyone(dir);
  ASSERT_EQ(chmod((dir / "locked.bin").c_str(), 0), 0);
  EXPECT_TRUE(passes_as_unprivileged([&] {
    enter(dir);
    Captured_console console;
    std::string full = "untouched";
    std::string partial = "untouched too";
    EXPECT_EQ(digest_here("locked.bin", Digest_kind::full, full), Digest_outcome::failed);
    EXPECT_EQ(digest_here("locked.bin", Digest_kind::partial, partial), Digest_outcome::failed);
    EXPECT_EQ(full, "untouched");
    EXPECT_EQ(partial, "untouched too");
    // The two kinds word the reason differently, and the lines stand in the order of the calls
    // above: full, then partial.
    EXPECT_EQ(console.err(),
              "SHA512_of_file() can't open file locked.bin GetLastError [Permission denied]\n"
              "partial_SHA512_of_file() can't open file locked.bin Permission denied\n");
    EXPECT_EQ(console.out(), "");
  }));
}

TEST(FileDigests, FileThatIsNotTheOneScannedHasNoDigest) {
  // Each case measures "f" as the scan does, then changes what stands under
  // the name before the digest opens it: the digest must read nothing else,
  // block on nothing, and store no memo.
  struct Case {
    const char* what;
    // Returns void because the ASSERT macros inside the changes need it. A failed one leaves just
    // the lambda, and the test goes on to its own checks.
    std::function<void(const Temp_dir&)> change;
  };
  const std::string content = random_bytes(3000, 8);
  const Case cases[] = {
      {"grown by a byte", [&](const Temp_dir& dir) { dir.write("f", content + "x"); }},
      {"cut short", [&](const Temp_dir& dir) { dir.write("f", content.substr(0, 2999)); }},
      {"same size, new time",
       [&](const Temp_dir& dir) {
         dir.write("f", random_bytes(3000, 9));
         set_mtime(dir / "f", 1600000001, 0);
       }},
      {"replaced by another file of the same size and time",
       [&](const Temp_dir& dir) {
         // Bytes, size and modification time end up equal to the scanned file's, so comparing
         // those alone would accept the replacement.
         std::filesystem::remove(dir / "f");
         dir.write("f", content);
         set_mtime(dir / "f", 1600000000, 0);
       }},
      {"replaced by a FIFO",
       [](const Temp_dir& dir) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
         std::filesystem::remove(dir / "f");
         ASSERT_EQ(mkfifo((dir / "f").c_str(), 0644), 0);
       }},
      {"replaced by a link to an endless device",
       [](const Temp_dir& dir) {
         std::filesystem::remove(dir / "f");
         ASSERT_EQ(symlink("/dev/zero", (dir / "f").c_str()), 0);
       }},
      {"replaced by a link to a file outside",
       [&](const Temp_dir& dir) {
         // Following the link would find a regular file with the expected size and content. The
         // memo checks at the end look at this target.
         dir.write("outside", content);
         std::filesystem::remove(dir / "f");
         ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "f").c_str()), 0);
       }},
      {"replaced by a directory",
       [](const Temp_dir& dir) {
         std::filesystem::remove(dir / "f");
         dir.make_dir("f");
       }},
      {"removed", [](const Temp_dir& dir) { std::filesystem::remove(dir / "f"); }},
      {"renamed", [](const Temp_dir& dir) { std::filesystem::rename(dir / "f", dir / "g"); }},
  };
  for (const Case& c : cases) {
    for (const Digest_kind kind : {Digest_kind::partial, Digest_kind::full}) {
      SCOPED_TRACE(std::string(c.what) + (kind == Digest_kind::full ? ", full" : ", partial"));
      // A fresh directory for each kind, since the change has destroyed or altered "f" by the end
      // of a round.
      Temp_dir dir;
      enter(dir);
      dir.write("f", content);
      set_mtime(dir / "f", 1600000000, 0);
      Captured_console console;
      std::string digest = "untouched";
      const Digest_outcome outcome = digest_after("f", kind, digest, [&] { c.change(dir); });
      // A missing or replaced file counts as changed, not failed, and so prints no error, unlike
      // the unreadable file above.
      EXPECT_EQ(outcome, Digest_outcome::changed);
      EXPECT_EQ(digest, "untouched");
      EXPECT_EQ(console.err(), "");
      EXPECT_EQ(get_xattr(dir / "outside", memo_attribute("TWS_FULL_SHA512")), "<absent>");
      EXPECT_EQ(get_xattr(dir / "outside", memo_attribute("TWS_PART_SHA512")), "<absent>");
    }
  }
}

TEST(FileDigests, NamesAreTakenRelativeToTheirDirectory) {
  // Two files of one name: each directory handle reaches its own.
  Temp_dir dir;
  dir.write("one/same", "first");
  dir.write("two/same", "second");
  std::string digest;
  ASSERT_EQ(chdir((dir / "two").c_str()), 0);
  ASSERT_TRUE(full_digest_here("same", digest));
  EXPECT_EQ(digest, reference_sha512("second"));
  ASSERT_EQ(chdir((dir / "one").c_str()), 0);
  // Five bytes are below the whole-file limit, so the partial digest is the plain SHA-512 too. Had
  // the name still led to the directory entered before, the result would be that of "second".
  ASSERT_TRUE(partial_digest_here("same", digest));
  EXPECT_EQ(digest, reference_sha512("first"));
}

}  // namespace
