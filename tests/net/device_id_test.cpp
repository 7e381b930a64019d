// device_id: machine-id text, the SHA-256 rule and the file fallback.
#include <gtest/gtest.h>

#include "net/device_id.h"
#include "support/temp_dir.h"

namespace {

using namespace device_id::detail;

// These cases check how machine-id text becomes a device id: 32 hex digits become a lower-case
// dashed UUID, and the SHA-256 of that text, in hex, is the id. The two steps are first held
// against fixed values, then run together through getStableDeviceIdFrom, which tries a list of
// files in order and gives an empty string when none yields an id. Those files are made in a
// temporary directory, so only the last case depends on the machine it runs on.
TEST(DeviceId, AllZeroUuidHasItsFixedDigest) {
  const std::string zeroUuid = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(uuidTextFromMachineId("00000000000000000000000000000000\n"), zeroUuid);
  EXPECT_EQ(sha256Hex(zeroUuid), "12b9377cbe7e5c94e8a70d9d23929523d14afa954793130f8a3959c7b849aca8");

  test_support::TempDir dir;
  test_support::writeFile(dir / "machine-id", "00000000000000000000000000000000\n");
  EXPECT_EQ(getStableDeviceIdFrom({(dir / "machine-id").string()}),
            "12b9377cbe7e5c94e8a70d9d23929523d14afa954793130f8a3959c7b849aca8");
}

// The standard's own examples plus the lengths where the padding spills into a second block.
TEST(DeviceId, Sha256KnownVectors) {
  struct Row {
    std::string message;
    const char* digest;
  };
  // SHA-256 pads with one marker byte and an 8-byte length, so 55 bytes still fit one 64-byte
  // block (55 + 1 + 8 = 64), 56 need a second one, and 64 leave a block of padding alone.
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "13984ab878f915021670cd855c9399ebc339676b2581855e4efd60c685f67c8e"},
  };
  for (const auto& row : rows) EXPECT_EQ(sha256Hex(row.message), row.digest) << "length " << row.message.size();
}

TEST(DeviceId, MachineIdTextTable) {
  struct Row {
    std::string content;
    std::string uuid;
  };
  // Upper case is folded, so both spellings of one id hash alike. A single trailing newline is
  // accepted, but a second one is not, and text that already has dashes is refused.
  const Row rows[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", ""},     // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a", ""},   // 33 digits
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", ""},
      {"zd1219c7c4c5404aaa1f6d2a48adfda4", ""},
      {"uninitialized\n", ""},
      {"", ""},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(uuidTextFromMachineId(row.content), row.uuid) << row.content;
}

TEST(DeviceId, FallsBackToTheNextFileAndThenToNothing) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "empty", "");
  test_support::writeFile(dir / "dbus", "ffffffffffffffffffffffffffffffff\n");
  const std::string expected = sha256Hex("ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(getStableDeviceIdFrom({(dir / "missing").string(), (dir / "dbus").string()}), expected);
  EXPECT_EQ(getStableDeviceIdFrom({(dir / "empty").string(), (dir / "dbus").string()}), expected);
  EXPECT_EQ(getStableDeviceIdFrom({(dir / "missing").string(), (dir / "empty").string()}), "");
  // A path that exists but is a directory counts as no id, just like a missing file.
  EXPECT_EQ(getStableDeviceIdFrom({dir.str()}), "");
}

TEST(DeviceId, StableOnThisMachine) {
  const std::string first = device_id::getStableDeviceId();
  EXPECT_EQ(device_id::getStableDeviceId(), first);
  // An empty id is a valid answer here, so equality is checked before the skip and the format
  // after it.
  if (first.empty()) GTEST_SKIP() << "this machine has no machine-id";
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
