// Constant strings stored scrambled in the program image and unscrambled on use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace obf {

// One key byte per position, mixed from the constant's key (splitmix64 finaliser).
constexpr std::uint8_t keyByte(std::uint64_t key, std::size_t index) {
  std::uint64_t z = key + (static_cast<std::uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// N counts the terminating NUL of the literal; the stored text has N - 1 characters.
template <std::size_t N, std::uint64_t Key>
class ObfString {
 public:
  constexpr explicit ObfString(const char (&plain)[N]) : data_{} {
    for (std::size_t i = 0; i < N; ++i) {
      data_[i] = static_cast<char>(static_cast<std::uint8_t>(plain[i]) ^ keyByte(Key, i));
    }
  }

  static constexpr std::size_t size() { return N - 1; }

  // The volatile read keeps the optimiser from folding the plain text back into the image.
  std::string decrypt() const {
    std::string out(N - 1, '\0');
    const volatile char* scrambled = data_;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      out[i] = static_cast<char>(static_cast<std::uint8_t>(scrambled[i]) ^ keyByte(Key, i));
    }
    return out;
  }

 private:
  char data_[N];
};

template <std::uint64_t Key, std::size_t N>
constexpr ObfString<N, Key> make(const char (&plain)[N]) {
  return ObfString<N, Key>(plain);
}

}  // namespace obf
