// SHA-512 of several messages at once, one message a lane, on the vector
// units: 8 lanes with AVX-512, 4 with AVX2, chosen by what the processor
// runs. Each lane is an incremental SHA-512 fed in whole 128-byte blocks
// until its last bytes, which the lanes pad themselves; a lane whose message
// is finished takes the next at once while the others go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t sha512_block_size = 128;
inline constexpr std::size_t sha512_max_lanes = 8;

// The chaining values of up to eight lanes, word by word: word `w` of lane
// `l` at words[w][l], as the vector kernels load them (with unaligned loads:
// GCC does not align a Windows stack beyond 16 bytes).
struct Sha512_lane_words {
  std::uint64_t words[8][sha512_max_lanes];
};

// One way of compressing blocks of several lanes at once.
struct Sha512_kernel {
  const char* name;
  std::size_t lanes;
  // Fewer lanes than this with blocks to compress go faster one by one with
  // the provider's code, where it can: the kernel does the work of all its
  // lanes whatever they hold.
  std::size_t fewest_lanes;
  // The rate of all its lanes together over the provider's on one message,
  // on one core, as measured: what a worker gains by digesting several files
  // at once, against each of them going that much slower.
  double speedup;
  // Whether this processor (and its system) runs the kernel.
  bool (*runs_here)();
  // Compresses `blocks` blocks of each lane into its chaining values, lane
  // `l`'s from data[l] on; a lane whose bit in `moving` is clear reads the
  // same block each time and its values are of no use after.
  void (*compress)(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving, std::size_t blocks);
};

// Every vector kernel built in, widest first, whether the processor runs it
// or not.
const std::vector<Sha512_kernel>& sha512_vector_kernels();

// The widest kernel the processor runs; null when it runs none.
const Sha512_kernel* sha512_widest_kernel();

// The kernels in use, for --version: "AVX-512, 8 lanes", or "none" when the
// processor runs no vector kernel.
std::string sha512_lanes_name();

// Lanes of one kernel, each holding a message in progress or idle. Bytes
// handed to a lane stay where they are, and must, until the lane has taken
// them.
class Sha512_lanes {
 public:
  using Digest = std::array<unsigned char, 64>;

  explicit Sha512_lanes(const Sha512_kernel& kernel);
  std::size_t count() const { return kernel_.lanes; }

  // Starts a message on idle lane `lane`.
  void start(std::size_t lane);
  // Hands `lane`, which has taken all it was given, the next `count` bytes of
  // its message: a multiple of 128 bytes unless they are its last.
  void add(std::size_t lane, const unsigned char* bytes, std::size_t count, bool last);
  // Compresses until a lane that has a message has taken all it was given.
  // Lanes too few for the kernel go on with the provider's code where it
  // can.
  void run();
  // Whether `lane` has a message that has taken all it was given without
  // its last bytes.
  bool wants_bytes(std::size_t lane) const { return lanes_[lane].phase == Phase::wants_bytes; }
  // Whether `lane`'s message is digested.
  bool finished(std::size_t lane) const { return lanes_[lane].phase == Phase::finished; }
  // The digest of `lane`'s finished message; the lane is idle again.
  Digest take_digest(std::size_t lane);
  // Drops `lane`'s message, finished or not; the lane is idle again.
  void drop(std::size_t lane);

 private:
  enum class Phase { idle, wants_bytes, has_bytes, finished };
  struct Lane {
    Phase phase = Phase::idle;
    const unsigned char* next = nullptr;
    std::size_t blocks_left = 0;
    // The message's length so far.
    std::uint64_t length = 0;
    // Once the last bytes are given: the padded end, taken after `next`.
    std::size_t end_blocks = 0;
    bool last = false;
    unsigned char end[2 * sha512_block_size];
  };
  // Compresses `blocks` blocks of the lanes that have bytes.
  void compress(std::size_t blocks);
  // Compresses `blocks` blocks of each lane of `moving` with the provider's
  // code; false, before any, where the provider does not.
  bool compress_each_alone(const unsigned char* const* data, unsigned moving, std::size_t blocks);
  // The lane's blocks given are taken: on to its padded end, or done.
  void settle(Lane& lane);

  const Sha512_kernel& kernel_;
  Sha512_lane_words state_{};
  std::array<Lane, sha512_max_lanes> lanes_{};
};

}  // namespace platform
