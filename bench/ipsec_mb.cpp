// Debian's libipsec-mb (1.3) against twinseek's SHA-512 lanes and OpenSSL,
// on one core: the throughput of many messages of one size from memory, the
// median of five rounds, for the sizes twinseek digests at once (the partial
// digest's 1 KiB, small files, the full digest's reads of large ones).
// libipsec-mb's one-shot SHA-512 jobs are hashed several at once, but only
// messages shorter than 64 KiB and only whole: it has no incremental hash.
//   apt-get install libipsec-mb-dev
//   g++ -O3 -std=c++20 -I src -c -mavx512f -mavx512bw src/platform/sha512_avx512.cpp
//   g++ -O3 -std=c++20 -I src -c -mavx2 src/platform/sha512_avx2.cpp
//   g++ -O3 -std=c++20 -I src bench/ipsec_mb.cpp src/platform/sha512_lanes.cpp \
//     src/platform/sha512_openssl.cpp sha512_avx512.o sha512_avx2.o -lIPSec_MB -lcrypto -o ipsec_mb
#include <intel-ipsec-mb.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/sha512_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;

// GB/s of `digest_all` over `count` messages of `size` bytes, the median of
// five rounds.
double rate(std::size_t size, std::size_t count, const std::function<void()>& digest_all) {
  std::vector<double> seconds;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    digest_all();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return static_cast<double>(size) * static_cast<double>(count) / 1e9 / seconds[2];
}

}  // namespace

int main() {
  constexpr std::size_t total = 256 << 20;
  std::vector<unsigned char> bytes(64 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  IMB_MGR* manager = alloc_mb_mgr(0);
  init_mb_mgr_auto(manager, nullptr);
  const platform::Sha512_kernel* kernel = platform::sha512_widest_kernel();
  std::printf("size, OpenSSL, libipsec-mb jobs, lanes (%s) in GB/s on one core\n", kernel ? kernel->name : "none");
  for (const std::size_t size : {std::size_t{1024}, std::size_t{4096}, std::size_t{32768}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{1 << 20}}) {
    const std::size_t count = total / size;
    const std::size_t messages_in_memory = bytes.size() / size;
    std::vector<unsigned char> expected(count * 64);
    std::vector<unsigned char> digests(count * 64);
    const auto message = [&](std::size_t i) { return bytes.data() + i % messages_in_memory * size; };
    const double openssl = rate(size, count, [&] {
      unsigned length = 0;
      for (std::size_t i = 0; i < count; ++i) {
        EVP_Digest(message(i), size, &expected[i * 64], &length, EVP_sha512(), nullptr);
      }
    });
    bool refused = false;
    int refusal = 0;
    const double ipsec = rate(size, count, [&] {
      for (std::size_t i = 0; i < count && !refused; ++i) {
        IMB_JOB* job = IMB_GET_NEXT_JOB(manager);
        job->cipher_mode = IMB_CIPHER_NULL;
        job->chain_order = IMB_ORDER_HASH_CIPHER;
        job->hash_alg = IMB_AUTH_SHA_512;
        job->src = message(i);
        job->hash_start_src_offset_in_bytes = 0;
        job->msg_len_to_hash_in_bytes = size;
        job->auth_tag_output = &digests[i * 64];
        job->auth_tag_output_len_in_bytes = 64;
        for (job = IMB_SUBMIT_JOB(manager); job != nullptr; job = IMB_GET_COMPLETED_JOB(manager)) {
          if (job->status != IMB_STATUS_COMPLETED && !refused) {
            refused = true;
            refusal = imb_get_errno(manager);
          }
        }
      }
      while (IMB_FLUSH_JOB(manager) != nullptr) {
      }
    });
    const bool ipsec_exact = refused || digests == expected;
    std::fill(digests.begin(), digests.end(), 0);
    const double lanes = kernel == nullptr ? 0 : rate(size, count, [&] {
      platform::Sha512_lanes lanes(*kernel);
      std::vector<std::size_t> holding(lanes.count(), count);
      std::size_t next = 0;
      for (;;) {
        for (std::size_t lane = 0; lane < lanes.count(); ++lane) {
          if (holding[lane] < count && !lanes.finished(lane)) continue;
          if (holding[lane] < count) std::memcpy(&digests[holding[lane] * 64], lanes.take_digest(lane).data(), 64);
          holding[lane] = next < count ? next++ : count;
          if (holding[lane] == count) continue;
          lanes.start(lane);
          lanes.add(lane, message(holding[lane]), size, true);
        }
        if (std::all_of(holding.begin(), holding.end(), [&](std::size_t held) { return held == count; })) break;
        lanes.run();
      }
    });
    if (!ipsec_exact || (kernel != nullptr && digests != expected)) std::printf("digests differ from OpenSSL's\n");
    if (refused) {
      std::printf("%zu, %.2f, refused (%s), %.2f\n", size, openssl, imb_get_strerror(refusal), lanes);
    } else {
      std::printf("%zu, %.2f, %.2f, %.2f\n", size, openssl, ipsec, lanes);
    }
  }
  free_mb_mgr(manager);
}
