/*
 * Checks the MD5 class against published digests, against itself and against the system's md5sum.
 * Bytes reach it as one memory buffer, through a series of update calls, or from an ifstream
 * handed to the constructor, and the comparison is then made on the text from toHex. The tests
 * share only the constant table of vectors; those that need files create them in a temporary
 * folder of their own.
 */
#include "verify/md5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "install/process_helper.h"
#include "support/temp_dir.h"

namespace {

struct Vector {
  const char* message;
  const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuiteFromMemoryAndFromStream) {
  test_support::TempDir dir;
  for (const Vector& v : kRfcSuite) {
    const std::string message = v.message;
    EXPECT_EQ(v.digest, MD5(message.data(), message.size()).toHex()) << '"' << message << '"';

    test_support::writeFile(dir / "m", message);
    std::ifstream in(dir / "m", std::ios::binary);
    MD5 fromStream(in);
    EXPECT_EQ(v.digest, fromStream.toHex()) << '"' << message << '"';
    EXPECT_FALSE(in.is_open()) << "the stream constructor closes the file";
  }
}

// Every split of a message across two updates, around the 56- and 64-byte padding edges,
// gives the one-shot digest.
TEST(Md5, SplitUpdatesMatchOneShot) {
  std::string message;
  for (int i = 0; i < 200; ++i) message += static_cast<char>('A' + i % 53);
  // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
  // spills into a second. 119 and 120 repeat that edge one block later.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    const std::string part = message.substr(0, length);
    const std::string expected = MD5(part.data(), part.size()).toHex();
    // Cuts at 0 and at the full length make one of the two updates empty.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      MD5 md5;
      md5.update(part.data(), cut);
      md5.update(part.data() + cut, length - cut);
      ASSERT_EQ(expected, md5.toHex()) << "length " << length << " cut " << cut;
    }
  }
}

TEST(Md5, MillionAsAndRepeatedToHex) {
  const std::string block(1000, 'a');
  MD5 md5;
  for (int i = 0; i < 1000; ++i) md5.update(block.data(), block.size());
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5.toHex());
  // The first toHex fixed the digest, so these 23 bytes must not change it.
  md5.update("ignored after finishing", 23);
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5.toHex());
}

TEST(Md5, EmptyFileAndFailedStream) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "empty", "");
  std::ifstream empty(dir / "empty", std::ios::binary);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", MD5(empty).toHex());

  // This file was never created, so the open fails; the digest expected is that of empty input.
  std::ifstream missing(dir / "missing", std::ios::binary);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", MD5(missing).toHex());
}

// A file of several 1024-byte blocks plus a tail agrees with the system's md5sum.
TEST(Md5, StreamAgreesWithMd5sum) {
  test_support::TempDir dir;
  std::string data;
  unsigned state = 12345;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
    // Unsigned arithmetic wraps, and the fixed seed gives the same bytes on each run.
    state = state * 1103515245u + 12345u;
    data += static_cast<char>(state >> 24);
  }
  test_support::writeFile(dir / "data", data);
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/md5sum", {(dir / "data").string()}, output, exitCode));
  ASSERT_EQ(0, exitCode);
  std::ifstream in(dir / "data", std::ios::binary);
  // md5sum prints the 32 hex digits first, then the file name.
  EXPECT_EQ(output.substr(0, 32), MD5(in).toHex());
}

}  // namespace
