/*
 * Computes MD5 digests incrementally. update counts the message length in bits and hands whole
 * 64-byte blocks to transform, keeping an incomplete block in buffer_ for the next call. toHex
 * runs finish once, which pads the message, appends its length and stores the digest. After that
 * the object is closed: further data is ignored and toHex returns the same text again.
 */
#include "verify/md5.h"

#include <cstring>

namespace {

// Round functions and the step of RFC 1321, section 3.4.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Takes the bits of y where x is 1 and those of z where x is 0, with one operation fewer than (x &
// y) | (~x & z).
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// The two terms have no bit in common, so adding them cannot carry and equals an OR.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) + (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// The message word and constant are added before the round function so that only the last
// addition waits for the previous step's result.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  a += (x) + (t);                        \
  a += f(b, c, d);                       \
  a = rotl(a, s) + (b)

// memcpy allows `p` to have any alignment, which matters because transform may read straight from
// the caller's memory.
inline std::uint32_t loadLe32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Shifts give the low byte first on any host, so no byte swap is needed here.
inline void storeLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// The single 1 bit that begins the padding; the remaining 63 bytes are zero-initialised.
const unsigned char MD5::PADDING[64] = {0x80};
const char MD5::HEX[17] = "0123456789abcdef";

MD5::MD5()
    : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, count_{0, 0}, buffer_{}, digest_{},
      finished_(false) {}

// Reads the stream to its end and closes it, as update does.
MD5::MD5(std::ifstream& in) : MD5() { update(in); }

MD5::MD5(const void* data, std::size_t length) : MD5() {
  update(static_cast<const unsigned char*>(data), length);
}

void MD5::update(const char* data, std::size_t length) {
  update(reinterpret_cast<const unsigned char*>(data), length);
}

void MD5::update(const unsigned char* data, std::size_t length) {
  if (finished_ || length == 0) return;
  // The count is in bits, so shifting by 3 gives bytes and the mask gives the fill of buffer_.
  // After 100 bytes the count is 800 and the index is 100 - 64 = 36. The low word is enough, as
  // 2^32 bits is a whole number of blocks.
  std::size_t index = (count_[0] >> 3) & 0x3f;
  // Adding in 64 bits carries from the low word of the count into the high one.
  const std::uint64_t bits = (static_cast<std::uint64_t>(count_[1]) << 32 | count_[0]) +
                             (static_cast<std::uint64_t>(length) << 3);
  count_[0] = static_cast<std::uint32_t>(bits);
  count_[1] = static_cast<std::uint32_t>(bits >> 32);

  if (index) {
    const std::size_t room = 64 - index;
    if (length < room) {
      std::memcpy(buffer_ + index, data, length);
      return;
    }
    // Completes the pending block before any new one, to keep the message in order. With index 36
    // and 50 new bytes, 28 fill the block and 22 are left for the buffer.
    std::memcpy(buffer_ + index, data, room);
    transform(buffer_, 1);
    data += room;
    length -= room;
  }
  // Whole blocks straight from the caller's memory: no copy on the hot path.
  if (length >= 64) {
    transform(data, length / 64);
    // Skips the whole blocks just hashed: of 200 bytes 192 are consumed and 8 remain.
    data += length & ~static_cast<std::size_t>(63);
    length &= 63;
  }
  if (length) std::memcpy(buffer_, data, length);
}

void MD5::update(std::ifstream& in) {
  if (!in) return;
  char block[1024];
  while (in) {
    in.read(block, sizeof block);
    // The last read usually comes up short and puts the stream in a failed state, yet still
    // delivers bytes. They are taken by gcount before the loop tests the stream again.
    const std::streamsize got = in.gcount();
    if (got > 0) update(block, static_cast<std::size_t>(got));
  }
  in.close();
}

std::string MD5::toHex() {
  if (!finished_) finish();
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    text[2 * i] = HEX[digest_[i] >> 4];
    text[2 * i + 1] = HEX[digest_[i] & 0x0f];
  }
  return text;
}

void MD5::finish() {
  unsigned char bits[8];
  // The length has to be saved before the padding, because update adds the padding to count_.
  storeLe32(bits, count_[0]);
  storeLe32(bits + 4, count_[1]);
  const std::size_t index = (count_[0] >> 3) & 0x3f;
  // Pads to 56 bytes within a block, leaving 8 for the length. Index 36 needs 20 bytes. Index 60
  // has no room for the length, so 60 bytes run into the next block and 60 + 60 + 8 makes 128. The
  // largest case, index 56, needs 64 bytes, exactly the size of PADDING.
  const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
  // The padding and length are not part of the message: keep the bit count as it is.
  const std::uint32_t saved[2] = {count_[0], count_[1]};
  update(PADDING, padLength);
  // Fills the last block completely, so update transforms it at once and state_ is final when the
  // digest is copied below.
  update(bits, 8);
  count_[0] = saved[0];
  count_[1] = saved[1];
  for (int i = 0; i < 4; ++i) storeLe32(digest_ + 4 * i, state_[i]);
  // Set last, since update returns without doing anything once this is true.
  finished_ = true;
}

// `blocks` must hold count * 64 readable bytes. The running state stays in local variables across
// the blocks and is written back once at the end.
void MD5::transform(const unsigned char* blocks, std::size_t count) {
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (; count; --count, blocks += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(blocks + 4 * i);
    // The state before this block, added back after the 64 steps.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // The four variables swap roles from step to step instead of being moved, and are back in
    // place after four steps. This round takes the words in order.
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

    // The second round starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

    // The third round starts at word 5 and moves on by 3 modulo 16: 5, 8, 11, 14.
    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

    // The fourth round starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5.
    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state_[0] = a;
  state_[1] = b;
  state_[2] = c;
  state_[3] = d;
}

#undef MD5_STEP
