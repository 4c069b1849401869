// UTF-8 cleaning: the AVX2 variant against the byte rule, and against two
// ceilings measured in the same run on the same buffers: a read-only pass
// (valid text needs no writing, so an in-place cleaner can at best read at
// this speed) and memcpy.
//
// Each case has 16 different buffers of the same kind of text, cleaned in
// turn: a processor that sees one buffer again and again learns its branches
// and the figures then flatter. Every buffer is restored from its original
// before each timed pass (outside the timing), so the invalid-byte case
// cleans invalid text every time and all four measurements find the buffers
// in the same state of the caches. The four are interleaved within each
// iteration so that noise from other work on the machine hits them alike.
//
// Counters: GB/s of each, avx2_vs_bytes (how many times faster the AVX2
// variant is than the byte rule), avx2_vs_read and avx2_vs_memcpy (its speed
// as a fraction of the ceilings).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/clean_utf8.h"

namespace {

constexpr int kBuffersPerCase = 16;

enum class TextKind { kAscii, kAccented, kCjk, kEmoji, kInvalidEveryKiB };

void AppendUtf8(std::string* text, uint32_t codePoint) {
  if (codePoint < 0x80) {
    *text += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *text += static_cast<char>(0xC0 | (codePoint >> 6));
    *text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *text += static_cast<char>(0xE0 | (codePoint >> 12));
    *text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | (codePoint >> 18));
    *text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// English-like text: words of 1 to 10 letters, spaces, some punctuation and
// line feeds; with accentRate, that share of the letters is an accented
// letter (two bytes).
void AppendEnglish(std::string* text, std::mt19937& random, double accentRate) {
  static const uint32_t kAccented[] = {0xE9, 0xE8, 0xE0, 0xFC, 0xF6, 0xE7, 0xF1, 0xEA, 0xE4, 0xC9};
  std::uniform_int_distribution<int> wordLength(1, 10);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> accent(0, std::size(kAccented) - 1);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  int length = wordLength(random);
  for (int i = 0; i < length; ++i) {
    if (chance(random) < accentRate) {
      AppendUtf8(text, kAccented[accent(random)]);
    } else {
      *text += static_cast<char>(letter(random));
    }
  }
  double end = chance(random);
  *text += end < 0.05 ? ". " : end < 0.08 ? ", " : end < 0.09 ? "\n" : " ";
}

void AppendCjk(std::string* text, std::mt19937& random) {
  std::uniform_int_distribution<uint32_t> ideograph(0x4E00, 0x9FFF);
  std::uniform_int_distribution<int> punctuation(0, 19);
  AppendUtf8(text, ideograph(random));
  if (punctuation(random) == 0) AppendUtf8(text, 0x3002);  // ideographic full stop
}

void AppendEmoji(std::string* text, std::mt19937& random) {
  std::uniform_int_distribution<uint32_t> emoji(0x1F600, 0x1F64F);
  std::uniform_int_distribution<int> space(0, 3);
  AppendUtf8(text, emoji(random));
  if (space(random) == 0) *text += ' ';
}

// A text of exactly size bytes, ending at a character boundary.
std::string MakeText(TextKind kind, size_t size, uint32_t seed) {
  static const char kInvalid[] = {'\xff', '\x80', '\xc0', '\xfe', '\xf8'};
  std::mt19937 random(seed);
  std::string text;
  size_t nextInvalid = 1024;
  while (text.size() < size) {
    size_t before = text.size();
    switch (kind) {
      case TextKind::kAscii: AppendEnglish(&text, random, 0.0); break;
      case TextKind::kAccented: AppendEnglish(&text, random, 0.02); break;
      case TextKind::kCjk: AppendCjk(&text, random); break;
      case TextKind::kEmoji: AppendEmoji(&text, random); break;
      case TextKind::kInvalidEveryKiB:
        AppendEnglish(&text, random, 0.0);
        if (text.size() >= nextInvalid) {
          text += kInvalid[nextInvalid / 1024 % std::size(kInvalid)];
          nextInvalid += 1024;
        }
        break;
    }
    if (text.size() > size) text.resize(before);
    if (text.size() == before) text.append(size - before, ' ');
  }
  return text;
}

// Reads every byte once with AVX2 loads and does nothing with them but an OR.
__attribute__((target("avx2"))) uint64_t ReadPass(const char* text, size_t size) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i)));
    b = _mm256_or_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32)));
    c = _mm256_or_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 64)));
    d = _mm256_or_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 96)));
  }
  uint64_t tail = 0;
  for (; i < size; ++i) tail |= static_cast<unsigned char>(text[i]);
  __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
  return tail | static_cast<uint64_t>(_mm256_extract_epi64(all, 0)) |
         static_cast<uint64_t>(_mm256_extract_epi64(all, 1)) |
         static_cast<uint64_t>(_mm256_extract_epi64(all, 2)) |
         static_cast<uint64_t>(_mm256_extract_epi64(all, 3));
}

class Buffers {
 public:
  Buffers(TextKind kind, size_t size) : size_(size), copyTarget_(size + 1) {
    for (int i = 0; i < kBuffersPerCase; ++i) {
      originals_.push_back(MakeText(kind, size, 1000u + static_cast<uint32_t>(i)));
      work_.emplace_back(size + 1);
    }
  }

  void Restore() {
    for (int i = 0; i < kBuffersPerCase; ++i) {
      std::memcpy(work_[i].data(), originals_[i].c_str(), size_ + 1);
    }
  }

  // Seconds that one call of operation on each buffer in turn takes.
  template <typename Operation>
  double Time(Operation operation) {
    Restore();
    auto start = std::chrono::steady_clock::now();
    for (std::vector<char>& buffer : work_) operation(buffer.data());
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
  }

  size_t size() const { return size_; }
  char* copyTarget() { return copyTarget_.data(); }

 private:
  size_t size_;
  std::vector<std::string> originals_;
  std::vector<std::vector<char>> work_;
  std::vector<char> copyTarget_;
};

void BM_CleanUtf8(benchmark::State& state, TextKind kind, size_t size) {
  if (!CpuHasAvx2()) {
    state.SkipWithError("this processor has no usable AVX2");
    return;
  }
  Buffers buffers(kind, size);
  double avx2 = 0, bytes = 0, read = 0, copy = 0;
  for (auto _ : state) {
    double iteration = 0;
    double t = buffers.Time([](char* text) { benchmark::DoNotOptimize(CleanUtf8Avx2(text)); });
    avx2 += t;
    iteration += t;
    t = buffers.Time([](char* text) { benchmark::DoNotOptimize(CleanUtf8Bytes(text)); });
    bytes += t;
    iteration += t;
    t = buffers.Time([&](char* text) { benchmark::DoNotOptimize(ReadPass(text, size)); });
    read += t;
    iteration += t;
    t = buffers.Time([&](char* text) {
      std::memcpy(buffers.copyTarget(), text, size);
      benchmark::ClobberMemory();
    });
    copy += t;
    iteration += t;
    state.SetIterationTime(iteration);
  }
  double total = static_cast<double>(state.iterations()) * kBuffersPerCase * static_cast<double>(size);
  state.counters["avx2_GBps"] = total / avx2 / 1e9;
  state.counters["bytes_GBps"] = total / bytes / 1e9;
  state.counters["read_GBps"] = total / read / 1e9;
  state.counters["memcpy_GBps"] = total / copy / 1e9;
  state.counters["avx2_vs_bytes"] = bytes / avx2;
  state.counters["avx2_vs_read"] = read / avx2;
  state.counters["avx2_vs_memcpy"] = copy / avx2;
}

constexpr size_t k64KiB = 64 << 10;
constexpr size_t k1MiB = 1 << 20;

BENCHMARK_CAPTURE(BM_CleanUtf8, ascii_64KiB, TextKind::kAscii, k64KiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, ascii_1MiB, TextKind::kAscii, k1MiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, accented_64KiB, TextKind::kAccented, k64KiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, accented_1MiB, TextKind::kAccented, k1MiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, cjk_64KiB, TextKind::kCjk, k64KiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, cjk_1MiB, TextKind::kCjk, k1MiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, emoji_64KiB, TextKind::kEmoji, k64KiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, emoji_1MiB, TextKind::kEmoji, k1MiB)->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, invalid_every_KiB_64KiB, TextKind::kInvalidEveryKiB, k64KiB)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_CleanUtf8, invalid_every_KiB_1MiB, TextKind::kInvalidEveryKiB, k1MiB)
    ->UseManualTime();

}  // namespace
