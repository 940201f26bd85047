#include "segment/component_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "core/bytes.h"
#include "core/check.h"
#include "core/per_thread.h"
#include "segment/segment_header.h"

namespace kest::segment {

Result<std::unique_ptr<ComponentBytes>> ComponentBytes::make(SegmentSource source,
                                                             uint64_t offset, uint64_t length,
                                                             uint64_t block,
                                                             std::vector<uint64_t> sums,
                                                             std::string what, bool whole) {
  KEST_CHECK(block > 0 && sums.size() == (length + block - 1) / block);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> c,
                        made(std::move(source), offset, length, block, std::move(what), whole));
  c->owned_sums_.resize(8 * sums.size());
  for (size_t i = 0; i < sums.size(); ++i) store_le64(c->owned_sums_.data() + 8 * i, sums[i]);
  return c;
}

Result<std::unique_ptr<ComponentBytes>> ComponentBytes::make(SegmentSource source,
                                                             uint64_t offset, uint64_t length,
                                                             uint64_t block,
                                                             const ComponentBytes* table,
                                                             uint64_t table_at, std::string what) {
  KEST_CHECK(block > 0 && table != nullptr && table_at <= table->size() &&
             (length + block - 1) / block <= (table->size() - table_at) / 8);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> c,
                        made(std::move(source), offset, length, block, std::move(what), false));
  c->table_ = table;
  c->table_at_ = table_at;
  return c;
}

Result<std::unique_ptr<ComponentBytes>> ComponentBytes::make_unchecked(
    SegmentSource source, uint64_t offset, uint64_t length, uint64_t block, std::string what,
    uint64_t whole_checksum) {
  KEST_CHECK(block > 0);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> c,
                        made(std::move(source), offset, length, block, std::move(what), false));
  c->unchecked_ = true;
  c->whole_sum_ = whole_checksum;
  return c;
}

namespace {

// Reservations left before one is made to fail (negative: none is), and
// whether it failed: test_fail_region_reservation.
std::atomic<int64_t> g_reservation_countdown{-1};
std::atomic<bool> g_reservation_failed{false};

// A region of length bytes of address space, or MAP_FAILED with errno set.
void* reserve_region(uint64_t length) {
  if (g_reservation_countdown.load(std::memory_order_relaxed) >= 0 &&
      g_reservation_countdown.fetch_sub(1, std::memory_order_relaxed) == 0) [[unlikely]] {
    g_reservation_failed.store(true, std::memory_order_relaxed);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

}  // namespace

bool test_fail_region_reservation(int64_t after) noexcept {
  g_reservation_countdown.store(-1, std::memory_order_relaxed);
  const bool made = g_reservation_failed.exchange(false, std::memory_order_relaxed);
  if (after > 0) g_reservation_countdown.store(after - 1, std::memory_order_relaxed);
  return made;
}

Result<std::unique_ptr<ComponentBytes>> ComponentBytes::made(SegmentSource source, uint64_t offset,
                                                             uint64_t length, uint64_t block,
                                                             std::string what, bool whole) {
  KEST_CHECK(block > 0 && offset <= source.size() && length <= source.size() - offset);
  static std::atomic<uint64_t> serials{0};
  std::unique_ptr<ComponentBytes> c(new ComponentBytes());
  c->serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t blocks = (length + block - 1) / block;
  c->done_ = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>((blocks + 63) / 64));
  if (const uint8_t* memory = source.memory()) {
    c->data_ = memory + offset;
  } else if (length > 0) {
    // Address space only: the kernel gives a page memory when a read first
    // writes it, so the blocks no query touches cost nothing.
    void* region = reserve_region(length);
    if (region == MAP_FAILED) {
      // A full address space (a process capped with RLIMIT_AS, a mapping
      // count at its limit) is memory running out, which the caller may
      // wait out, not a failing file.
      if (errno == ENOMEM) return KestError::out_of_memory();
      return KestError::io_text(what + ": cannot reserve " + std::to_string(length) +
                                " bytes: " + std::strerror(errno));
    }
    c->region_ = static_cast<uint8_t*>(region);
    c->region_bytes_ = static_cast<size_t>(length);
    c->data_ = c->region_;
  }
  c->source_ = std::move(source);
  c->offset_ = offset;
  c->length_ = length;
  c->block_ = block;
  if (std::has_single_bit(block)) c->block_shift_ = static_cast<uint8_t>(std::countr_zero(block));
  c->what_ = std::move(what);
  c->whole_ = whole;
  return c;
}

// Reads of a few pages or more fault them in one call before the read
// writes them: taking each page's fault inside the copy costs more than the
// copy, even for one 64 KiB block.
void ComponentBytes::prefault(uint64_t begin, uint64_t end) const {
#ifdef MADV_POPULATE_WRITE
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kWorthIt = 4 * kPage;
  if (end - begin < kWorthIt) return;
  const uint64_t from = begin / kPage * kPage;
  // Best effort: a kernel without it leaves the faults to the read.
  (void)::madvise(region_ + from, static_cast<size_t>(end - from), MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}

ComponentBytes::~ComponentBytes() {
  if (region_ != nullptr) ::munmap(region_, region_bytes_);
}

KestError ComponentBytes::range_error(uint64_t offset, uint64_t length) const {
  return KestError::corrupted(what_ + ": range of " + std::to_string(length) +
                              " bytes at offset " + std::to_string(offset) + " lies outside its " +
                              std::to_string(length_) + " bytes");
}

namespace {

// Blocks larger than this are loaded as read() does rather than peeked: a
// thread's buffer stays small, and a segment written without block
// checksums has one block, the whole component.
constexpr uint64_t kMaxPeekBlock = 1u << 20;

// The calling thread's peek buffer and the block it last verified there.
struct PeekBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t capacity = 0;
  uint64_t serial = 0;  // 0: holds no verified block
  uint64_t block = 0;
};

PerThread<PeekBuffer> g_peek_buffer;

}  // namespace

Result<std::span<const uint8_t>> ComponentBytes::read(uint64_t offset, uint64_t length) const {
  // A term lookup reads a range for every dictionary node it passes: the
  // range is checked in place, and blocks are found by a shift where their
  // size allows, rather than through a returned result and two divisions.
  if (out_of_range(offset, length)) [[unlikely]] return range_error(offset, length);
  const std::span<const uint8_t> out(data_ + offset, static_cast<size_t>(length));
  if (length == 0) return out;
  const uint64_t first = block_of(offset);
  const uint64_t last = block_of(offset + length - 1);
  uint64_t b = first_not_done(first, last);
  if (b > last) return out;
  std::lock_guard lock(mu_);
  while (b <= last) {
    if (done(b) || adopt_peeked(b)) {
      ++b;
      continue;
    }
    // One read for each run of blocks not verified yet.
    uint64_t end = b + 1;
    while (end <= last && !done(end)) ++end;
    KEST_TRY(load(b, end));
    b = end;
  }
  return out;
}

uint64_t ComponentBytes::first_not_done(uint64_t first, uint64_t last) const noexcept {
  for (uint64_t w = first / 64; w <= last / 64; ++w) {
    uint64_t missing = ~done_[w].load(std::memory_order_acquire);
    if (w == first / 64) missing &= ~uint64_t{0} << (first % 64);
    if (w == last / 64 && last % 64 != 63) missing &= (uint64_t{1} << (last % 64 + 1)) - 1;
    if (missing != 0) return w * 64 + static_cast<uint64_t>(std::countr_zero(missing));
  }
  return last + 1;
}

// A directory walk peeks at the fixed fields of the entry it looks for and
// then reads that entry's sections, which begin in the same block: the
// block is taken from the peek, verified there, instead of being read and
// hashed again.
bool ComponentBytes::adopt_peeked(uint64_t b) const {
  const PeekBuffer* buffer = g_peek_buffer.find();
  if (region_ == nullptr || buffer == nullptr || buffer->serial != serial_ || buffer->block != b) {
    return false;
  }
  const uint64_t at = b * block_;
  const uint64_t n = std::min(block_, length_ - at);
  prefault(at, at + n);
  std::memcpy(region_ + at, buffer->bytes.get(), static_cast<size_t>(n));
  loads_.fetch_add(1, std::memory_order_relaxed);
  done_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_release);
  verified_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Result<void> ComponentBytes::load(uint64_t from, uint64_t to) const {
  const uint64_t begin = from * block_;
  const uint64_t end = std::min(to * block_, length_);
  if (region_ != nullptr) {
    prefault(begin, end);
    KEST_TRY(source_.read_into(offset_ + begin,
                               std::span<uint8_t>(region_ + begin, static_cast<size_t>(end - begin))));
    // Asked after the read, so that a release racing the read is seen.
    if (unchecked_ && source_.outlived()) [[unlikely]] return load_whole();
  }
  loads_.fetch_add(1, std::memory_order_relaxed);
  const uint8_t* sums = nullptr;
  if (!unchecked_) {
    KEST_ASSIGN_OR_RETURN(sums, stored_sums(from, to));
  }
  for (uint64_t b = from; b < to; ++b) {
    if (!unchecked_) {
      const uint64_t at = b * block_;
      const uint64_t n = std::min(block_, length_ - at);
      const uint64_t computed =
          format::payload_checksum(std::span<const uint8_t>(data_ + at, static_cast<size_t>(n)));
      const uint64_t stored = load_le64(sums + 8 * (b - from));
      if (computed != stored) return source_.failed_check(mismatch(b, stored, computed));
    }
    // Released after the block's bytes were written: a reader that sees the
    // bit sees the bytes.
    done_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_release);
    verified_.fetch_add(1, std::memory_order_relaxed);
  }
  return ok();
}

// The pages read before the source was outlived are the segment's own; the
// rest are read again (also those whose read just raced the release) and
// the whole is checked against the header's checksum, which was read while
// the file was held.
Result<void> ComponentBytes::load_whole() const {
  const uint64_t blocks = (length_ + block_ - 1) / block_;
  uint64_t read = 0;
  for (uint64_t b = 0; b < blocks;) {
    if (done(b)) {
      ++b;
      continue;
    }
    uint64_t end = b + 1;
    while (end < blocks && !done(end)) ++end;
    const uint64_t begin = b * block_;
    const uint64_t stop = std::min(end * block_, length_);
    prefault(begin, stop);
    const std::span<uint8_t> into(region_ + begin, static_cast<size_t>(stop - begin));
    KEST_TRY(source_.read_into(offset_ + begin, into));
    read += end - b;
    b = end;
  }
  const uint64_t computed =
      format::payload_checksum(std::span<const uint8_t>(data_, static_cast<size_t>(length_)));
  if (computed != whole_sum_) {
    return source_.failed_check(mismatch_error(std::nullopt, whole_sum_, computed));
  }
  loads_.fetch_add(1, std::memory_order_relaxed);
  for (uint64_t b = 0; b < blocks; ++b) {
    done_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_release);
  }
  verified_.fetch_add(read, std::memory_order_relaxed);
  return ok();
}

Result<const uint8_t*> ComponentBytes::stored_sums(uint64_t from, uint64_t to) const {
  if (table_ == nullptr) return owned_sums_.data() + 8 * from;
  KEST_ASSIGN_OR_RETURN(const std::span<const uint8_t> sums,
                        table_->read(table_at_ + 8 * from, 8 * (to - from)));
  return sums.data();
}

KestError ComponentBytes::mismatch(uint64_t b, uint64_t stored, uint64_t computed) const {
  return mismatch_error(whole_ ? std::optional<uint64_t>() : std::optional<uint64_t>(b), stored,
                        computed);
}

KestError ComponentBytes::mismatch_error(std::optional<uint64_t> block, uint64_t stored,
                                         uint64_t computed) const {
  char detail[80];
  std::snprintf(detail, sizeof detail, "stored=%#llx, computed=%#llx",
                static_cast<unsigned long long>(stored),
                static_cast<unsigned long long>(computed));
  return KestError::corrupted(what_ + " checksum mismatch" +
                              (block ? " in block " + std::to_string(*block) : std::string()) +
                              ": " + detail);
}

Result<std::span<const uint8_t>> ComponentBytes::all_matching(uint64_t checksum) const {
  KEST_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, all());
  const uint64_t computed = format::payload_checksum(bytes);
  if (computed != checksum) {
    return source_.failed_check(mismatch_error(std::nullopt, checksum, computed));
  }
  return bytes;
}

Result<void> ComponentBytes::peek(uint64_t offset, std::span<uint8_t> out) const {
  if (out_of_range(offset, out.size())) return range_error(offset, out.size());
  const std::span<const uint8_t> range(data_ + offset, out.size());
  if (out.empty()) return ok();
  if (region_ == nullptr || block_ > kMaxPeekBlock || unchecked_) {
    // In memory the bytes are verified in place, at no cost of pages.
    KEST_TRY(read(offset, out.size()));
    std::memcpy(out.data(), range.data(), out.size());
    return ok();
  }
  PeekBuffer& buffer = g_peek_buffer.get();
  uint64_t at = offset;
  const uint64_t end = offset + out.size();
  while (at < end) {
    const uint64_t b = block_of(at);
    const uint64_t block_at = b * block_;
    const uint64_t stop = std::min(end, block_at + block_);
    uint8_t* into = out.data() + (at - offset);
    const auto n = static_cast<size_t>(stop - at);
    if (done(b)) {
      std::memcpy(into, data_ + at, n);
    } else {
      if (buffer.serial != serial_ || buffer.block != b) {
        if (buffer.capacity < block_) {
          buffer.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(block_));
          buffer.capacity = block_;
        }
        buffer.serial = 0;
        const auto size = static_cast<size_t>(std::min(block_, length_ - block_at));
        const std::span<uint8_t> bytes(buffer.bytes.get(), size);
        KEST_TRY(source_.read_into(offset_ + block_at, bytes));
        KEST_ASSIGN_OR_RETURN(const uint8_t* sum, stored_sums(b, b + 1));
        const uint64_t computed = format::payload_checksum(bytes);
        const uint64_t stored = load_le64(sum);
        if (computed != stored) return source_.failed_check(mismatch(b, stored, computed));
        buffer.serial = serial_;
        buffer.block = b;
      }
      std::memcpy(into, buffer.bytes.get() + (at - block_at), n);
    }
    at = stop;
  }
  return ok();
}

}  // namespace kest::segment
