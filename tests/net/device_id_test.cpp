// device_id: machine-id text, the SHA-256 rule and the file fallback.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "device_id.h"
#include "support/temp_dir.h"

namespace {

using namespace device_id::detail;

std::string opensslSha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

TEST(DeviceId, AllZeroUuidHasItsFixedDigest) {
  const std::string zeroUuid = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(uuidTextFromMachineId("00000000000000000000000000000000\n"), zeroUuid);
  EXPECT_EQ(sha256Hex(zeroUuid), "12b9377cbe7e5c94e8a70d9d23929523d14afa954793130f8a3959c7b849aca8");

  test_support::TempDir dir;
  test_support::writeFile(dir / "machine-id", "00000000000000000000000000000000\n");
  EXPECT_EQ(getStableDeviceIdFrom({(dir / "machine-id").string()}),
            "12b9377cbe7e5c94e8a70d9d23929523d14afa954793130f8a3959c7b849aca8");
}

TEST(DeviceId, Sha256MatchesOpensslAcrossBlockBoundaries) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string message;
  for (int length = 0; length <= 200; ++length) {
    EXPECT_EQ(sha256Hex(message), opensslSha256(message)) << "length " << length;
    message += static_cast<char>(length * 37 + 11);
  }
}

TEST(DeviceId, MachineIdTextTable) {
  struct Row {
    std::string content;
    std::string uuid;
  };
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
  EXPECT_EQ(getStableDeviceIdFrom({dir.str()}), "");
}

TEST(DeviceId, StableOnThisMachine) {
  const std::string first = device_id::getStableDeviceId();
  EXPECT_EQ(device_id::getStableDeviceId(), first);
  if (first.empty()) GTEST_SKIP() << "this machine has no machine-id";
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
