#pragma once

// The stored form of one dense_vector field's index: a chain of blobs read
// in order, a base ("VIDX": the graph, the resolver and the tombstones as
// they were when it was written) followed by deltas ("VIDL"), each holding
// what one write changed: the vectors it appended, the full lists of the
// nodes whose links changed, the owners it set, the tombstones it added and
// the documents merges moved. A write then costs in proportion to what it
// changed, not to the field; a base is written again only when the deltas
// grow large against it (or the chain long), which spreads its cost over the
// writes that grew them.
//
// Each delta names its place in the chain and the trailing checksum of the
// blob before it, so that a delta never applies to another chain than the
// one it was written after. Every blob ends with the XXH3 checksum of what
// comes before it. Damage anywhere is IndexCorrupted.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/ids.h"
#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "vector/format/hnsw_format.h"
#include "vector/format/hnsw_index.h"

namespace kest::vector {

struct ResolverEntry {
  SegmentId segment;
  uint32_t doc = 0;
  bool operator==(const ResolverEntry&) const = default;
};

inline constexpr uint8_t kVidxMagic[4] = {'V', 'I', 'D', 'X'};
// Version 2 bases stand alone; version 3 bases may be followed by deltas.
// Both read alike, but a reader that knows only version 2 refuses a version
// 3 base, and so never reads a chain as its base alone. Version 4 is version
// 3 with the graph's length in 64 bits, written only for a graph longer than
// a 32-bit length tells: a reader of version 3 alone refuses it rather than
// reading it cut.
inline constexpr uint8_t kVidxVersion = 3;
inline constexpr uint8_t kVidxWideVersion = 4;
inline constexpr uint8_t kVidxStandaloneVersion = 2;
// Whether a base of this version may be followed by deltas.
inline bool base_takes_deltas(uint8_t version) {
  return version == kVidxVersion || version == kVidxWideVersion;
}
// A base's first bytes: its magic and its version.
inline constexpr size_t kBaseHeadBytes = sizeof(kVidxMagic) + 1;
// The version of a base, read from its first kBaseHeadBytes (or more); none
// when there are fewer or they do not start with the magic (parse_base tells
// why).
std::optional<uint8_t> base_version(std::span<const uint8_t> head);
inline constexpr uint8_t kDeltaMagic[4] = {'V', 'I', 'D', 'L'};
// Version 2 deltas may tell a node's change as edits of its lists; version
// 1 deltas hold whole lists only. A delta without edits is written as
// version 1, so that a file whose writes are all small reads as before.
inline constexpr uint8_t kDeltaVersion = 2;
inline constexpr uint8_t kDeltaWholeListsVersion = 1;
// A blob ends with the XXH3 checksum of everything before it.
inline constexpr size_t kVidxChecksumSize = 8;
// An owner a merge dropped (its document was deleted).
inline constexpr uint32_t kDroppedDoc = 0xFFFFFFFFu;
// The counts of a delta that leaves the graph as it is (it only moves
// owners): a writer that never read the field writes it.
inline constexpr uint32_t kKeepsGraph = 0xFFFFFFFFu;

// A base as it decodes: its graph, owners and tombstones.
struct FieldState {
  HnswIndex graph;
  std::vector<ResolverEntry> resolver;
  deletion::DocBitmap tombstones;
};

// Where a merge moved the documents of one source segment: doc d went to
// (to, docs[d]), or was dropped when docs[d] is kDroppedDoc. The list holds
// every document of the segment: a reader refuses a vector not tombstoned
// whose document is past it, and apply_doc_maps (for owners a read checked
// against their segments) drops it.
struct DocMap {
  SegmentId from;
  SegmentId to;
  std::vector<uint32_t> docs;
  bool operator==(const DocMap&) const = default;
};

// How a list edit tells the new list.
enum class ListEditKind : uint8_t {
  // The links at `drops` positions of the old list (ascending) leave, the
  // others stay in their order, and `adds` links come in between, each at
  // its position in the new list (ascending). Values: the dropped
  // positions, then a (position, link) pair per added link.
  Splice = 0,
  // The new list of `adds` entries, each twice the position of a link the
  // old list held, or twice a new link plus one: a list a pruning ordered
  // anew. Values: the entries.
  Order = 1,
};

// The change of one layer's list of a node the state before the delta
// holds, told against the list it had. A bulk write changes most lists of
// the graph by a link or two; told whole, those lists made its delta weigh
// about as much as the graph. The values of every edit of a delta are in
// one array (Delta::edit_values), so that reading a delta allocates
// nothing per edit.
struct ListEdit {
  uint32_t ordinal = 0;
  uint32_t layer = 0;
  uint32_t old_size = 0;
  ListEditKind kind = ListEditKind::Splice;
  uint32_t drops = 0;
  uint32_t adds = 0;
  uint64_t at = 0;  // its first value in edit_values
  bool operator==(const ListEdit&) const = default;

  uint64_t new_size() const {
    return kind == ListEditKind::Order ? adds : uint64_t{old_size} - drops + adds;
  }
  uint64_t value_count() const {
    return kind == ListEditKind::Order ? adds : uint64_t{drops} + 2 * uint64_t{adds};
  }
};

struct Delta {
  uint32_t seq = 0;             // its place in the chain; the base is 0
  uint64_t prev_checksum = 0;   // the trailing checksum of the blob before it
  uint32_t dims = 0;
  uint32_t count_before = 0;
  uint32_t count_after = 0;
  std::optional<uint32_t> entry_point;
  uint32_t max_level = 0;
  std::vector<float> vectors;  // (count_after - count_before) × dims
  // The whole lists of each node written, new nodes among them.
  std::vector<std::pair<uint32_t, Node>> nodes;
  // Lists of nodes below count_before told by edits against the state the
  // delta follows, ascending by (ordinal, layer); they apply before the
  // whole nodes (a node among both takes its whole lists).
  std::vector<ListEdit> edits;
  std::vector<uint64_t> edit_values;
  std::vector<std::pair<uint32_t, ResolverEntry>> owners;
  std::vector<uint32_t> tombstones;
  std::vector<DocMap> doc_maps;
};

// The base blob of a graph, resolver and tombstones, the graph blob
// (graph_bytes long) written by write_graph straight into the base's bytes,
// so that no copy of the graph stands beside them. Of version 4 when a
// length in it is past narrow_limit (tests lower it).
std::vector<uint8_t> base_to_bytes(uint64_t graph_bytes,
                                   const std::function<void(ByteWriter&)>& write_graph,
                                   std::span<const ResolverEntry> resolver,
                                   const deletion::DocBitmap& tombstones,
                                   uint64_t narrow_limit = hnsw::kNarrowLengthLimit);
std::vector<uint8_t> delta_to_bytes(const Delta& delta);
// At least delta_to_bytes(delta).size(), found without encoding: the room
// reserved for the encoding (a bulk's delta, grown by doubling, held its old
// and new buffers at once at the commit's peak).
uint64_t delta_bytes_bound(const Delta& delta);
// Appends to d the edit turning `before` into `after` (node `ordinal`'s
// list of `layer`); nothing when they are equal.
void add_list_edit(Delta& d, uint32_t ordinal, uint32_t layer, std::span<const uint32_t> before,
                   std::span<const uint32_t> after);
// The bytes the edit of `before` into `after` takes (0 when they are equal).
uint64_t list_edit_bytes(std::span<const uint32_t> before, std::span<const uint32_t> after);
// Tells each whole node of d below count_before whose lists before d
// `prior` gives (none: not known) by edits of the lists that changed, where
// that takes fewer bytes than the whole lists.
void tell_by_edits(Delta& d, const std::function<std::optional<Node>(uint32_t)>& prior);
// Appends node `ordinal`'s lists to d as tell_by_edits would tell them, its
// lists before d being `before` (none: not known): a delta made node by node
// never holds every node it changes whole at once.
void tell_node(Delta& d, uint32_t ordinal, Node node, const std::optional<Node>& before);
// The list edit e makes of `old` (values: the delta's edit_values), into
// out; IndexCorrupted (naming the field) when it does not fit old.
Result<void> edit_list(const std::string& name, const ListEdit& e,
                       std::span<const uint64_t> values, std::span<const uint32_t> old,
                       std::vector<uint32_t>& out);
// The highest link e adds to its list (none: it adds none), for an e that
// edit_list took.
std::optional<uint32_t> highest_new_link(const ListEdit& e, std::span<const uint64_t> values);
// The trailing checksum of a blob; 0 for one too short to have it.
uint64_t trailing_checksum(std::span<const uint8_t> blob);

// Where a delta says it stands: its place in the chain and the trailing
// checksum of the blob before it, read from its header alone (parse_delta
// holds them against the chain it is read in, and the blob against its own
// checksum). None when the blob is too short to hold them or is no delta.
struct DeltaPlace {
  uint32_t seq = 0;
  uint64_t prev_checksum = 0;
};
std::optional<DeltaPlace> delta_place(std::span<const uint8_t> blob);

// Reads a base (either version). `name` shows the field in messages.
Result<FieldState> parse_base(const std::string& name, std::span<const uint8_t> blob,
                              uint64_t mapped_dims);
// Reads a delta that must be the seq'th blob of its chain, after a blob
// whose trailing checksum is prev_checksum.
Result<Delta> parse_delta(const std::string& name, std::span<const uint8_t> blob, uint32_t seq,
                          uint64_t prev_checksum);
// parse_delta into the edit arrays and the vectors of `spare`, a delta done
// with: a read of many bulks' deltas takes their memory, which the system
// hands out zeroed page by page, a couple of times rather than once a delta.
Result<Delta> parse_delta(const std::string& name, std::span<const uint8_t> blob, uint32_t seq,
                          uint64_t prev_checksum, Delta spare);
// Points the owners of each map's source segment at their new homes,
// tombstoning those it dropped. Returns the ordinals whose owner changed or
// that it tombstoned, ascending.
std::vector<uint32_t> apply_doc_maps(std::span<const DocMap> maps,
                                     std::vector<ResolverEntry>& resolver,
                                     deletion::DocBitmap& tombstones);

// One delta doing what `first` and then `second` (written after it) do, in
// first's place in the chain; none when they cannot be told as one (either
// moves owners by document maps or edits lists, or second does not follow
// first).
std::optional<Delta> combine_deltas(const Delta& first, const Delta& second);
// The same for deltas that may edit lists, each list either of them touches
// told whole as `now` gives it: the lists after `second`, which only the
// writer that made second knows. An edit tells a list against the state
// before its own delta, which a joined delta no longer follows. None when
// either moves owners by document maps or second does not follow first.
std::optional<Delta> join_deltas(const Delta& first, const Delta& second,
                                 const std::function<Node(uint32_t)>& now);

// How messages about a field's stored chain show the field: by its mapped
// name (what the caller knows it by), else by its id.
std::string chain_label(FieldId field, const std::string& name);

}  // namespace kest::vector
