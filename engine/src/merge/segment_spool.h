#pragma once

// The payloads of a merged segment, gathered as the component merges
// produce them, then laid out behind their header. The header comes first
// in a segment and holds the payloads' lengths and checksums, and the block
// checksum table after it the checksums of their blocks, so neither is known
// before the last payload is: a merge that kept its payloads until then held
// the whole merged segment. A spool backed by the index file keeps a buffer
// of fixed size and writes what passes it to scratch: an unnamed file beside
// the index (storage/scratch_file.h), or, where none can be made, runs of
// the index file taken for the purpose. Once the payloads are complete it
// copies them into the segment's own run a chunk at a time, hashing them on
// the way, and writes the header last. A merge then holds the buffer, one
// chunk, and what the component merge at work holds of its output (the
// inverted and document-store merges hand theirs over as they go; the
// smaller components come whole), whatever the size of the segment. Merges
// that fit the buffer write their segment straight from it. Scratch runs in
// the index file are punched out once copied, but when they had to lie past
// its end the file stays that much longer, hence the separate file first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "segment/segment_builder.h"
#include "segment/segment_header.h"
#include "storage/scratch_file.h"
#include "storage/single_file_directory.h"

namespace kest::merge {

// The spool's buffer: what a merge holds of its output beyond the
// component it is producing.
inline constexpr size_t kSpoolBufferBytes = size_t{1} << 20;

class SegmentSpool {
 public:
  // Held in memory whole: for merges of segments that are not in a file.
  SegmentSpool() = default;
  // Where spilled bytes go: a scratch file beside the index when one can be
  // made, else runs of the index file; or runs of the index file only.
  enum class Scratch : uint8_t { TempFile, FileRuns };
  // Spilling to scratch whenever the buffer would pass `buffer_bytes`, and
  // writing the segment into `file`. REQUIRES: buffer_bytes > 0; the file
  // outlives the spool.
  SegmentSpool(storage::SingleFileDirectory& file, size_t buffer_bytes,
               Scratch scratch = Scratch::TempFile);
  // Gives the scratch runs back.
  ~SegmentSpool();
  SegmentSpool(const SegmentSpool&) = delete;
  SegmentSpool& operator=(const SegmentSpool&) = delete;
  SegmentSpool(SegmentSpool&& other) noexcept;
  SegmentSpool& operator=(SegmentSpool&& other) noexcept;

  // Starts the next payload; payloads come in the order the segment lays
  // them out (segment_builder.h), each kind once.
  void begin(segment::ComponentKind kind);
  // The current payload's next bytes. The file's errors.
  Result<void> append(std::span<const uint8_t> bytes);
  // Bytes that go before everything appended to the current payload (the
  // document store's tables, known once its blocks are).
  void prepend(std::vector<uint8_t> bytes);
  // A place after the current payload's bytes so far, for bytes known only
  // once later ones are appended (the head of an inverted field, which
  // precedes its lists), put there by fill.
  size_t mark();
  void fill(size_t mark, std::vector<uint8_t> bytes);

  // The bytes the spool buffers before it spills (its spilling size for
  // one in memory).
  size_t buffer_bytes() const noexcept { return file_ ? buffer_bytes_ : kSpoolBufferBytes; }

  // The segment whose id, document count, fields and nested table `meta`
  // holds (its payload vectors are not looked at), with the spooled
  // payloads: empty ones other than the document store's are left out, as
  // assemble_segment leaves them, and the bytes are the same.
  // InvalidValue as assemble_segment; the file's errors.
  Result<std::vector<uint8_t>> join(const segment::SegmentParts& meta);
  // The same bytes written into a run of the spool's file and staged as
  // segment meta.segment_id; the scratch runs are given back either way,
  // and the segment's run too when it is not staged. REQUIRES: the spool
  // was made on a file.
  Result<void> write_segment(const segment::SegmentParts& meta);

  // The bytes the spool holds in memory now (its buffer and its copy
  // chunk); the bytes it has spilled, and how many of the index file's
  // runs hold them.
  size_t held_bytes() const noexcept { return buffer_.capacity() + chunk_.capacity(); }
  uint64_t spilled_bytes() const noexcept { return spilled_bytes_; }
  size_t scratch_runs() const noexcept { return spilled_.size(); }

 private:
  // A stretch of a payload: bytes held here, then spooled bytes [from, to).
  struct Part {
    std::vector<uint8_t> held;
    uint64_t from = 0;
    uint64_t to = 0;
  };
  struct Payload {
    segment::ComponentKind kind;
    // The first part's held bytes are the prepended ones; each mark starts
    // another part.
    std::vector<Part> parts;
    uint64_t length() const {
      uint64_t n = 0;
      for (const Part& p : parts) n += p.held.size() + (p.to - p.from);
      return n;
    }
  };
  // Spooled bytes [at, at + run.length) lie in this run.
  struct Spilled {
    uint64_t at = 0;
    storage::SingleFileDirectory::Run run;
  };
  // Receives the segment's bytes at their offsets within it.
  using Sink = std::function<Result<void>(uint64_t offset, std::span<const uint8_t> bytes)>;

  Result<void> spill_buffer();
  Result<void> spill(std::span<const uint8_t> bytes);
  // Hands spooled bytes [from, to) to `each` in chunks of at most the
  // buffer's size.
  Result<void> read_stream(uint64_t from, uint64_t to,
                           const std::function<Result<void>(std::span<const uint8_t>)>& each);
  // Lays the segment out: `size` is told its length first, then `sink` gets
  // the payloads and finally the header with the table.
  Result<void> emit(const segment::SegmentParts& meta,
                    const std::function<Result<void>(uint64_t)>& size, const Sink& sink);
  void release_scratch();

  storage::SingleFileDirectory* file_ = nullptr;
  size_t buffer_bytes_ = 0;
  // Made at the first spill; spilled byte i lies at offset i.
  std::optional<storage::ScratchFile> temp_;
  // Spills go to runs of the index file: asked for, or no scratch file could
  // be made.
  bool runs_ = false;
  std::vector<Payload> payloads_;
  std::vector<Spilled> spilled_;
  // The stream's bytes from spilled_bytes_ on.
  std::vector<uint8_t> buffer_;
  uint64_t spilled_bytes_ = 0;
  // Scratch for reading spilled bytes back.
  std::vector<uint8_t> chunk_;
};

}  // namespace kest::merge
