/*
 * Gathers a merged segment's payloads as one byte stream, then lays them out behind their header.
 * Appended bytes fill a fixed buffer. When the buffer would overflow, it spills to a scratch file,
 * or else to runs of the index file. Each payload is a list of parts, and each part is some held
 * bytes followed by a range [from, to) of that stream. emit sizes the header first, then streams
 * every part through the sink while hashing it, and writes the rebuilt header and checksum table
 * at offset 0 last. join and write_segment differ only in where that output lands. begin must come
 * before append, mark, fill and prepend.
 */
#include "merge/segment_spool.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/check.h"
#include "segment/block_checksums.h"
#include "storage/payload_hash.h"

namespace kest::merge {

using segment::ComponentEntry;
using segment::ComponentKind;
namespace block_checksums = segment::block_checksums;

// FileRuns sets runs_ from the start, so spill never tries to make a scratch file.
SegmentSpool::SegmentSpool(storage::SingleFileDirectory& file, size_t buffer_bytes,
                           Scratch scratch)
    : file_(&file), buffer_bytes_(buffer_bytes), runs_(scratch == Scratch::FileRuns) {
  KEST_CHECK(buffer_bytes > 0);
}

SegmentSpool::~SegmentSpool() { release_scratch(); }

// The source keeps no temp_ and no spilled_, so its destructor gives back nothing the new owner
// now holds.
SegmentSpool::SegmentSpool(SegmentSpool&& other) noexcept
    : file_(other.file_),
      buffer_bytes_(other.buffer_bytes_),
      temp_(std::exchange(other.temp_, std::nullopt)),
      runs_(other.runs_),
      payloads_(std::move(other.payloads_)),
      spilled_(std::exchange(other.spilled_, {})),
      buffer_(std::move(other.buffer_)),
      spilled_bytes_(other.spilled_bytes_),
      chunk_(std::move(other.chunk_)) {}

SegmentSpool& SegmentSpool::operator=(SegmentSpool&& other) noexcept {
  if (this == &other) return *this;
  // This spool's own scratch goes back first; overwriting spilled_ would otherwise lose those
  // runs.
  release_scratch();
  file_ = other.file_;
  buffer_bytes_ = other.buffer_bytes_;
  temp_ = std::exchange(other.temp_, std::nullopt);
  runs_ = other.runs_;
  payloads_ = std::move(other.payloads_);
  spilled_ = std::exchange(other.spilled_, {});
  buffer_ = std::move(other.buffer_);
  spilled_bytes_ = other.spilled_bytes_;
  chunk_ = std::move(other.chunk_);
  return *this;
}

// An in-memory spool has no file and never spilled, so only temp_ needs clearing.
void SegmentSpool::release_scratch() {
  temp_.reset();
  if (file_ == nullptr) return;
  for (const Spilled& s : spilled_) file_->release_run(s.run);
  spilled_.clear();
}

// The first part starts empty at the stream's end: with 4096 bytes spilled and 100 buffered, from
// = to = 4196.
void SegmentSpool::begin(ComponentKind kind) {
  const uint64_t end = spilled_bytes_ + buffer_.size();
  payloads_.push_back(Payload{kind, {Part{{}, end, end}}});
}

// append extends only parts.back(), so bytes appended after this mark belong to the new part,
// behind the bytes fill puts there.
size_t SegmentSpool::mark() {
  KEST_CHECK(!payloads_.empty());
  std::vector<Part>& parts = payloads_.back().parts;
  const uint64_t end = spilled_bytes_ + buffer_.size();
  parts.push_back(Part{{}, end, end});
  return parts.size() - 1;
}

void SegmentSpool::fill(size_t mark, std::vector<uint8_t> bytes) {
  KEST_CHECK(!payloads_.empty() && mark < payloads_.back().parts.size());
  payloads_.back().parts[mark].held = std::move(bytes);
}

Result<void> SegmentSpool::spill(std::span<const uint8_t> bytes) {
  // The location is chosen at the first spill only. runs_ stays true when create fails, so a
  // failing create is not retried.
  if (!runs_ && !temp_) {
    // A scratch file is only the better place: where none can be made (a
    // directory that takes no new file, say) the index file still serves.
    runs_ = true;
    if (!file_->scratch_dir().empty()) {
      if (Result<storage::ScratchFile> made =
              storage::ScratchFile::create(file_->scratch_dir(), file_->io())) {
        temp_ = std::move(*made);
        runs_ = false;
      }
    }
  }
  if (temp_) {
    KEST_TRY(temp_->write_at(spilled_bytes_, bytes));
    spilled_bytes_ += bytes.size();
    return ok();
  }
  // Each spill takes a run of exactly its own size. The run goes back when its write fails, and
  // spilled_ records where it starts in the stream.
  KEST_ASSIGN_OR_RETURN(const storage::SingleFileDirectory::Run run, file_->take_run(bytes.size()));
  if (Result<void> written = file_->write_run(run, 0, bytes); !written) {
    file_->release_run(run);
    return written;
  }
  spilled_.push_back(Spilled{spilled_bytes_, run});
  spilled_bytes_ += bytes.size();
  return ok();
}

Result<void> SegmentSpool::spill_buffer() {
  if (buffer_.empty()) return ok();
  KEST_TRY(spill(buffer_));
  buffer_.clear();
  return ok();
}

Result<void> SegmentSpool::append(std::span<const uint8_t> bytes) {
  KEST_CHECK(!payloads_.empty());
  // An in-memory spool (no file) never spills; its buffer just grows.
  if (file_ != nullptr && buffer_.size() + bytes.size() > buffer_bytes_) {
    KEST_TRY(spill_buffer());
    // Bytes as large as the buffer go out as they are, without a copy.
    if (bytes.size() >= buffer_bytes_) {
      KEST_TRY(spill(bytes));
      // The buffer is empty here, so the stream ends at spilled_bytes_.
      payloads_.back().parts.back().to = spilled_bytes_;
      return ok();
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  payloads_.back().parts.back().to = spilled_bytes_ + buffer_.size();
  return ok();
}

void SegmentSpool::prepend(std::vector<uint8_t> bytes) {
  // Only one prepend per payload: a second would overwrite the first.
  KEST_CHECK(!payloads_.empty() && payloads_.back().parts.front().held.empty());
  payloads_.back().parts.front().held = std::move(bytes);
}

Result<void> SegmentSpool::read_stream(
    uint64_t from, uint64_t to,
    const std::function<Result<void>(std::span<const uint8_t>)>& each) {
  if (temp_) {
    while (from < to) {
      // The buffer always follows the spilled bytes, so a range reaching it ends in it and goes
      // out as one span.
      if (from >= spilled_bytes_) {
        const size_t at = static_cast<size_t>(from - spilled_bytes_);
        return each(std::span(buffer_).subspan(at, static_cast<size_t>(to - from)));
      }
      // Reads are capped at buffer_bytes_, so chunk_ never grows past the buffer's size.
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(std::min(to, spilled_bytes_) - from, buffer_bytes_));
      chunk_.resize(n);
      KEST_TRY(temp_->read_at(from, chunk_));
      KEST_TRY(each(chunk_));
      from += n;
    }
    return ok();
  }
  // Spilled runs are ordered by their place in the stream.
  auto run = std::upper_bound(spilled_.begin(), spilled_.end(), from,
                              [](uint64_t at, const Spilled& s) { return at < s.at; });
  // upper_bound gives the first run starting after `from`; one back is the run holding it.
  if (run != spilled_.begin()) --run;
  while (from < to) {
    if (from >= spilled_bytes_) {
      const size_t at = static_cast<size_t>(from - spilled_bytes_);
      return each(std::span(buffer_).subspan(at, static_cast<size_t>(to - from)));
    }
    KEST_CHECK(run != spilled_.end() && run->at <= from && from < run->at + run->run.length);
    const uint64_t end = std::min(to, run->at + run->run.length);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(end - from, buffer_bytes_));
    chunk_.resize(n);
    KEST_TRY(file_->read_run(run->run, from - run->at, chunk_));
    KEST_TRY(each(chunk_));
    from += n;
    // Runs are contiguous in the stream, so the next run starts exactly where this one ended.
    if (from == run->at + run->run.length) ++run;
  }
  return ok();
}

Result<void> SegmentSpool::emit(const segment::SegmentParts& meta,
                                const std::function<Result<void>(uint64_t)>& size,
                                const Sink& sink) {
  std::vector<const Payload*> kept;
  std::vector<uint64_t> lengths;
  std::vector<ComponentEntry> entries;
  uint64_t total = 0;
  for (const Payload& p : payloads_) {
    // Empty payloads are skipped except the document store's, as assemble_segment does.
    if (p.length() == 0 && p.kind != ComponentKind::DocStore) continue;
    kept.push_back(&p);
    lengths.push_back(p.length());
    entries.push_back(ComponentEntry{static_cast<uint8_t>(p.kind), 0, p.length(), 0});
    total += p.length();
  }
  const uint32_t block = block_checksums::block_for(total);
  block_checksums::TableWriter table(block, lengths);
  uint64_t table_length = 4;
  // The table is 4 bytes plus 8 per block of each payload.
  for (uint64_t length : lengths) table_length += 8 * block_checksums::block_count(length, block);
  const auto table_kind = static_cast<uint8_t>(ComponentKind::BlockChecksums);
  // This header is built with zero checksums only to learn where the payloads start; the size
  // check before the final write holds the rebuilt header to that length.
  KEST_ASSIGN_OR_RETURN(segment::SegmentHeader header,
                        segment::builder::header_for(
                            meta, ComponentEntry{table_kind, 0, table_length, 0}, entries));
  const uint64_t payloads_at = header.components[0].offset + table_length;
  // size is called before any sink call, since write_segment's sink needs the run it takes.
  KEST_TRY(size(payloads_at + total));

  // The payloads first, each hashed whole and by block as it passes; the
  // header, which names those hashes, last.
  uint64_t offset = payloads_at;
  for (size_t i = 0; i < kept.size(); ++i) {
    storage::PayloadHashStream hash;
    const auto pass = [&](std::span<const uint8_t> bytes) -> Result<void> {
      KEST_TRY(sink(offset, bytes));
      offset += bytes.size();
      hash.update(bytes);
      table.update(bytes);
      return ok();
    };
    // Held bytes go before each part's spooled range, which puts prepended tables and filled marks
    // ahead of the bytes appended after them.
    for (const Part& part : kept[i]->parts) {
      KEST_TRY(pass(part.held));
      KEST_TRY(read_stream(part.from, part.to, pass));
    }
    table.end_payload();
    // entries was built in step with kept, so index i names the same payload.
    entries[i].checksum = hash.digest();
  }
  const std::vector<uint8_t> table_bytes = std::move(table).take();
  KEST_CHECK(table_bytes.size() == table_length);
  KEST_ASSIGN_OR_RETURN(
      header, segment::builder::header_for(
                  meta,
                  ComponentEntry{table_kind, 0, table_length,
                                 segment::format::payload_checksum(table_bytes)},
                  entries));
  std::vector<uint8_t> head;
  head.reserve(static_cast<size_t>(payloads_at));
  header.append_to(head);
  head.insert(head.end(), table_bytes.begin(), table_bytes.end());
  KEST_CHECK(head.size() == payloads_at);
  return sink(0, head);
}

Result<std::vector<uint8_t>> SegmentSpool::join(const segment::SegmentParts& meta) {
  std::vector<uint8_t> out;
  const auto size = [&out](uint64_t n) -> Result<void> {
    // resize zero-fills; every byte is then overwritten by the sink.
    out.resize(static_cast<size_t>(n));
    return ok();
  };
  const auto sink = [&out](uint64_t offset, std::span<const uint8_t> bytes) -> Result<void> {
    if (!bytes.empty()) std::memcpy(out.data() + offset, bytes.data(), bytes.size());
    return ok();
  };
  KEST_TRY(emit(meta, size, sink));
  return out;
}

Result<void> SegmentSpool::write_segment(const segment::SegmentParts& meta) {
  KEST_CHECK(file_ != nullptr);
  std::optional<storage::SingleFileDirectory::Run> run;
  // emit stops if this fails, so the sink never dereferences an empty run.
  const auto size = [&](uint64_t n) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(run, file_->take_run(n));
    return ok();
  };
  const auto sink = [&](uint64_t offset, std::span<const uint8_t> bytes) {
    return file_->write_run(*run, offset, bytes);
  };
  Result<void> written = emit(meta, size, sink);
  // Given back at once, whatever happened: no commit names them, so their
  // blocks are free for the next write.
  release_scratch();
  // The segment is staged only after a full emit. A run taken by a failed emit or a failed stage
  // is given back.
  if (written) written = file_->stage_segment_run(meta.segment_id, *run);
  if (!written && run) file_->release_run(*run);
  return written;
}

}  // namespace kest::merge
