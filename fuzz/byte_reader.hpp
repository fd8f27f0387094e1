// Reads a fuzzer's input as a stream of small decisions. Every read succeeds:
// once the bytes run out it reads zeros, so that any input, the empty one
// included, decodes to some script, and a short input is a short script.

#ifndef IDIOMS_FUZZ_BYTE_READER_HPP
#define IDIOMS_FUZZ_BYTE_READER_HPP

#include <cstddef>
#include <cstdint>
#include <limits>

namespace fuzzing {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) noexcept
      : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const noexcept { return next_ >= size_; }

  std::uint8_t byte() noexcept { return empty() ? 0 : data_[next_++]; }

  bool flag() noexcept { return (byte() & 1U) != 0; }

  std::uint16_t u16() noexcept {
    const auto high = static_cast<std::uint16_t>(byte() << 8U);
    return static_cast<std::uint16_t>(high | byte());
  }

  std::uint32_t u32() noexcept {
    const std::uint32_t high = u16();
    return (high << 16U) | u16();
  }

  std::uint64_t u64() noexcept {
    const std::uint64_t high = u32();
    return (high << 32U) | u32();
  }

  // A number in [0, most], with every value reachable from one byte when
  // `most` is below 256.
  std::uint32_t upTo(std::uint32_t most) noexcept {
    const std::uint32_t raw = most < 256 ? byte() : u32();
    return most == std::numeric_limits<std::uint32_t>::max() ? raw
                                                             : raw % (most + 1);
  }

  // A duration in nanoseconds, of one scale picked by the first byte: the
  // edges (zero, negative, the largest) beside the sizes a policy really
  // uses, so that the saturating arithmetic is reached as easily as the
  // ordinary paths.
  std::int64_t duration() noexcept {
    switch (byte() % 8U) {
      case 0:
        return 0;
      case 1:
        return byte();
      case 2:
        return static_cast<std::int64_t>(u16()) * 1'000;
      case 3:
        return static_cast<std::int64_t>(u16()) * 1'000'000;
      case 4:
        return static_cast<std::int64_t>(u16()) * 1'000'000'000;
      case 5:
        return -static_cast<std::int64_t>(u16()) - 1;
      case 6:
        return std::numeric_limits<std::int64_t>::max() -
               static_cast<std::int64_t>(byte());
      default:
        return static_cast<std::int64_t>(u32());
    }
  }

  // How far a driver's clock moves between two steps: never back, and
  // small enough that a few thousand steps cannot overflow the clock.
  std::int64_t clockStep() noexcept {
    switch (byte() % 4U) {
      case 0:
        return 0;
      case 1:
        return byte();
      case 2:
        return static_cast<std::int64_t>(u16()) * 1'000'000;
      default:
        return static_cast<std::int64_t>(u32()) * 1'000;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_BYTE_READER_HPP
