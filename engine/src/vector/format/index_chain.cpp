#include "vector/format/index_chain.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "core/check.h"
#include "storage/header.h"
#include "vector/format/hnsw_format.h"

namespace kest::vector {

namespace {

constexpr size_t kResolverEntrySize = 12;
// Magic, version, seq, previous checksum, dims, counts, entry, max level.
constexpr size_t kDeltaHeaderSize = 4 + 1 + 4 + 8 + 4 + 4 + 4 + 4 + 4;
// Magic, version, the graph's length at its widest.
constexpr size_t kBaseHeaderSize = 4 + 1 + 8;
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// A writer with room for bound bytes, and never less than the header's. A
// bound computed from sizes could wrap for all GCC knows, leaving room for
// nothing; it then follows the appends into a vector that must grow and,
// losing track of its empty tail, warns of an overflow that cannot happen
// (-Wstringop-overflow). The header's room it can see.
ByteWriter reserved_writer(uint64_t bound, size_t header_size) {
  return ByteWriter(std::max<uint64_t>(bound, header_size));
}

std::string hex(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned d = static_cast<unsigned>(v >> shift) & 0xFu;
    if (d != 0 || started || shift == 0) {
      out.push_back(digits[d]);
      started = true;
    }
  }
  return out;
}

// The body of a blob whose trailing checksum matches it.
Result<std::span<const uint8_t>> checked_body(const std::string& what, const std::string& name,
                                              std::span<const uint8_t> blob) {
  if (blob.size() < 5 + kVidxChecksumSize) {
    return hnsw::truncated(kVidxChecksumSize, 5, blob.size());
  }
  const std::span<const uint8_t> body = blob.first(blob.size() - kVidxChecksumSize);
  const uint64_t stored = load_le64(blob.data() + body.size());
  const uint64_t computed = storage::header::xxh3_checksum(body);
  if (stored != computed) {
    return KestError::corrupted(what + " for field " + name + " checksum mismatch: stored=" +
                                hex(stored) + ", computed=" + hex(computed));
  }
  return body;
}

Result<uint64_t> read_u64(std::span<const uint8_t> bytes, size_t& pos) {
  KEST_ASSIGN_OR_RETURN(auto raw, hnsw::take_bytes(bytes, pos, 8));
  return load_le64(raw.data());
}

void write_node(ByteWriter& out, uint32_t ordinal, const Node& node) {
  out.u32_le(ordinal);
  out.u32_le(node.level);
  out.u32_le(static_cast<uint32_t>(node.layers.size()));
  for (const std::vector<uint32_t>& list : node.layers) {
    out.u32_le(static_cast<uint32_t>(list.size()));
    for (uint32_t n : list) out.u32_le(n);
  }
}

// A count, then that many little-endian u32s; the count is checked against
// the bytes left before anything is allocated.
Result<void> read_u32_list(std::span<const uint8_t> body, size_t& pos, std::vector<uint32_t>& out) {
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(body, pos));
  KEST_TRY(hnsw::checked_len(body, pos, n, 4));
  out.resize(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out.data(), body.data() + pos, size_t{n} * 4);
    pos += size_t{n} * 4;
  } else {
    for (uint32_t& x : out) {
      x = load_le32(body.data() + pos);
      pos += 4;
    }
  }
  return ok();
}

// Into `node`, whose lists (a node of a delta read before) keep their room.
Result<void> read_node_into(std::span<const uint8_t> body, size_t& pos, Node& node) {
  KEST_ASSIGN_OR_RETURN(node.level, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t layers, hnsw::read_u32(body, pos));
  if (node.level > kMaxLevel || layers > kMaxLevel + 1) {
    return KestError::corrupted("vector index delta node of level " + std::to_string(node.level) +
                                " with " + std::to_string(layers) + " layers");
  }
  node.layers.resize(layers);
  for (std::vector<uint32_t>& list : node.layers) KEST_TRY(read_u32_list(body, pos, list));
  return ok();
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A list edit of either kind, found greedily: the links of the old list
// kept in their order, the rest of the new list added.
struct FoundEdit {
  std::vector<uint32_t> dropped;
  std::vector<std::pair<uint32_t, uint32_t>> added;
  std::vector<uint64_t> order;
  uint64_t splice_bytes = 0;
  uint64_t order_bytes = 0;
  bool use_order() const { return order_bytes < splice_bytes; }
};

FoundEdit find_edit(std::span<const uint32_t> before, std::span<const uint32_t> after) {
  FoundEdit f;
  size_t o = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    size_t at = o;
    while (at < before.size() && before[at] != after[i]) ++at;
    if (at == before.size()) {
      f.added.emplace_back(static_cast<uint32_t>(i), after[i]);
      continue;
    }
    for (; o < at; ++o) f.dropped.push_back(static_cast<uint32_t>(o));
    o = at + 1;
  }
  for (; o < before.size(); ++o) f.dropped.push_back(static_cast<uint32_t>(o));
  f.splice_bytes = varint_size(f.dropped.size()) + varint_size(f.added.size());
  uint64_t next = 0;
  for (uint32_t p : f.dropped) {
    f.splice_bytes += varint_size(p - next);
    next = uint64_t{p} + 1;
  }
  next = 0;
  for (const auto& [p, link] : f.added) {
    f.splice_bytes += varint_size(p - next) + varint_size(link);
    next = uint64_t{p} + 1;
  }
  // By the first position of each link in the old list; never shorter than
  // a splice that takes no more than a byte per entry of it.
  f.order_bytes = varint_size(after.size());
  if (f.splice_bytes <= f.order_bytes + after.size()) {
    f.order_bytes = UINT64_MAX;
    return f;
  }
  for (uint32_t link : after) {
    const auto at = std::find(before.begin(), before.end(), link);
    const uint64_t v = at != before.end() ? 2 * static_cast<uint64_t>(at - before.begin())
                                          : 2 * uint64_t{link} + 1;
    f.order.push_back(v);
    f.order_bytes += varint_size(v);
  }
  return f;
}

// The edit section: the edited nodes, each with its edited layers. Ordinals,
// layers and positions are gaps from the one before, so that an edit adding
// a link to a list of 32 takes about a tenth of the list's whole form.
void write_edits(ByteWriter& out, const Delta& d) {
  uint32_t nodes = 0;
  for (size_t i = 0; i < d.edits.size(); ++i) {
    if (i == 0 || d.edits[i].ordinal != d.edits[i - 1].ordinal) ++nodes;
  }
  out.varint32(nodes);
  uint64_t next_ordinal = 0;
  for (size_t i = 0; i < d.edits.size();) {
    const uint32_t ordinal = d.edits[i].ordinal;
    size_t end = i;
    while (end < d.edits.size() && d.edits[end].ordinal == ordinal) ++end;
    out.varint32(static_cast<uint32_t>(ordinal - next_ordinal));
    next_ordinal = uint64_t{ordinal} + 1;
    out.varint32(static_cast<uint32_t>(end - i));
    uint64_t next_layer = 0;
    for (; i < end; ++i) {
      const ListEdit& e = d.edits[i];
      const uint64_t* v = d.edit_values.data() + e.at;
      out.varint32(static_cast<uint32_t>(e.layer - next_layer));
      next_layer = uint64_t{e.layer} + 1;
      out.varint32(e.old_size);
      out.u8(static_cast<uint8_t>(e.kind));
      if (e.kind == ListEditKind::Order) {
        out.varint32(e.adds);
        for (uint32_t k = 0; k < e.adds; ++k) out.varint64(v[k]);
        continue;
      }
      out.varint32(e.drops);
      uint64_t next = 0;
      for (uint32_t k = 0; k < e.drops; ++k) {
        out.varint32(static_cast<uint32_t>(v[k] - next));
        next = v[k] + 1;
      }
      out.varint32(e.adds);
      next = 0;
      for (uint32_t k = 0; k < e.adds; ++k) {
        const uint64_t p = v[e.drops + 2 * k];
        out.varint32(static_cast<uint32_t>(p - next));
        next = p + 1;
        out.varint32(static_cast<uint32_t>(v[e.drops + 2 * k + 1]));
      }
    }
  }
}

// The values a delta's edit array grows by at once.
constexpr uint64_t kValueBlock = uint64_t{1} << 16;

KestError bad_edit(const std::string& name, const std::string& what) {
  return KestError::corrupted("vector index delta for field " + name + " " + what);
}

// The edit section's bytes. A delta of a bulk holds millions of varints:
// each read is inline and makes no Result. A read that fails leaves the
// cursor where its value starts, and the matching *_error reads the value
// again to say what is wrong with it.
struct EditCursor {
  const uint8_t* p;
  const uint8_t* end;
  const std::string& name;

  uint64_t remaining() const { return static_cast<uint64_t>(end - p); }

  // A varint of at most `max_bytes` bytes whose value is at most `max`.
  KEST_ALWAYS_INLINE bool varint(uint64_t& v, unsigned max_bytes, uint64_t max) {
    // Most values of a bulk's edits (positions, gaps) take one byte, and
    // links up to three: those are read without a loop while five bytes
    // are left.
    if (p < end && *p < 0x80) [[likely]] {
      v = *p++;
      return v <= max;
    }
    if (end - p >= 5) [[likely]] {
      const uint64_t b1 = p[1];
      const uint64_t b2 = p[2];
      if (b1 < 0x80) {
        v = (p[0] & 0x7fu) | (b1 << 7);
        p += 2;
        return v <= max;
      }
      if (b2 < 0x80) {
        v = (p[0] & 0x7fu) | ((b1 & 0x7f) << 7) | (b2 << 14);
        p += 3;
        return v <= max;
      }
    }
    v = 0;
    for (unsigned i = 0; i < max_bytes && p < end; ++i) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v <= max && (i < 9 || b <= 1);
    }
    return false;
  }
  KEST_ALWAYS_INLINE bool u32(uint64_t& v) {
    const uint8_t* at = p;
    if (varint(v, 5, UINT32_MAX)) [[likely]] return true;
    p = at;
    return false;
  }
  // A gap-coded ascending value below `bound`.
  KEST_ALWAYS_INLINE bool gap(uint64_t& next, uint64_t bound, uint64_t& v) {
    const uint8_t* at = p;
    if (varint(v, 5, UINT32_MAX) && v + next < bound) [[likely]] {
      v += next;
      next = v + 1;
      return true;
    }
    p = at;
    return false;
  }
  // A count of elements that take at least one byte each, checked against
  // the bytes left (and `limit`) before anything is allocated for them.
  KEST_ALWAYS_INLINE bool count(uint64_t limit, uint32_t& n) {
    const uint8_t* at = p;
    uint64_t v;
    if (varint(v, 5, UINT32_MAX) && v <= remaining() && v <= limit) [[likely]] {
      n = static_cast<uint32_t>(v);
      return true;
    }
    p = at;
    return false;
  }

  [[gnu::cold]] KestError varint_error() const { return bad_edit(name, "holds a damaged varint"); }
  [[gnu::cold]] KestError gap_error(uint64_t next, uint64_t bound, const char* what) {
    uint64_t v;
    if (!varint(v, 5, UINT32_MAX)) return varint_error();
    return bad_edit(name, "edits " + std::string(what) + " " + std::to_string(v + next) +
                              " past " + std::to_string(bound));
  }
  [[gnu::cold]] KestError count_error() {
    uint64_t n;
    if (!varint(n, 5, UINT32_MAX)) return varint_error();
    return bad_edit(name, "declares " + std::to_string(n) + " edits with " +
                              std::to_string(remaining()) + " bytes left");
  }
};

// The edit section into d's flat edits. Every count is checked against the
// bytes left, and every value takes at least one byte, so that the arrays
// never grow past the blob's size.
Result<void> read_edits(std::span<const uint8_t> body, size_t& pos, const std::string& name,
                        Delta& d) {
  EditCursor in{body.data() + pos, body.data() + body.size(), name};
  uint32_t nodes;
  if (!in.count(d.count_before, nodes)) return in.count_error();
  // Arrays of a delta read before (parse_delta's spare) are kept when they
  // are large enough; grown, they take room for a larger delta than this
  // one, as a chain of bulks has each delta larger than the one before.
  // Room past what is written costs address space only, while fresh memory
  // costs the system's zeroing page by page.
  const auto room = [](auto& array, uint64_t n) {
    if (array.capacity() < n) array.reserve(n + n / 2);
  };
  room(d.edits, nodes);
  std::vector<uint64_t>& values = d.edit_values;
  // Each value takes a byte at least: no more than the bytes left, and
  // growing the array as it fills would copy it over and over.
  room(values, in.remaining());
  // The values are written in place into room made a block at a time (a
  // resize for each list cost a call and a small zeroing each), and the
  // array is cut to what was written at the end. A block stops at the room
  // reserved above; a list that does not fit there (a damaged count: the
  // adds of a splice take two values each) grows the array as far as it
  // needs.
  uint64_t used = values.size();
  const auto take = [&](uint64_t n) {
    if (values.size() - used < n) {
      values.resize(std::max<uint64_t>(
          used + n, std::min<uint64_t>(values.capacity(), values.size() + kValueBlock)));
    }
    uint64_t* out = values.data() + used;
    used += n;
    return out;
  };
  uint64_t next_ordinal = 0;
  for (uint32_t i = 0; i < nodes; ++i) {
    uint64_t ordinal;
    if (!in.gap(next_ordinal, d.count_before, ordinal)) {
      return in.gap_error(next_ordinal, d.count_before, "node");
    }
    uint32_t layers;
    if (!in.count(kMaxLevel + 1, layers)) return in.count_error();
    if (layers == 0) {
      return bad_edit(name, "edits node " + std::to_string(ordinal) + " without a layer");
    }
    uint64_t next_layer = 0;
    for (uint32_t l = 0; l < layers; ++l) {
      ListEdit e;
      e.ordinal = static_cast<uint32_t>(ordinal);
      uint64_t layer;
      if (!in.gap(next_layer, kMaxLevel + 1, layer)) {
        return in.gap_error(next_layer, kMaxLevel + 1, "layer");
      }
      e.layer = static_cast<uint32_t>(layer);
      uint64_t old_size;
      if (!in.u32(old_size)) return in.varint_error();
      e.old_size = static_cast<uint32_t>(old_size);
      if (in.p == in.end) return bad_edit(name, "ends within an edit");
      const uint8_t kind = *in.p++;
      if (kind > static_cast<uint8_t>(ListEditKind::Order)) {
        return bad_edit(name, "edits a list by unknown kind " + std::to_string(kind));
      }
      e.kind = static_cast<ListEditKind>(kind);
      e.at = used;
      if (e.kind == ListEditKind::Order) {
        if (!in.count(UINT32_MAX, e.adds)) return in.count_error();
        uint64_t* out = take(e.adds);
        for (uint32_t k = 0; k < e.adds; ++k) {
          uint64_t v;
          if (!in.varint(v, 10, UINT64_MAX) ||
              (v % 2 == 0 ? v / 2 >= e.old_size : v / 2 > UINT32_MAX)) [[unlikely]] {
            return bad_edit(name, "edits a list of " + std::to_string(e.old_size) +
                                      " links by a damaged entry");
          }
          out[k] = v;
        }
        d.edits.push_back(e);
        continue;
      }
      if (!in.count(e.old_size, e.drops)) return in.count_error();
      uint64_t* out = take(e.drops);
      uint64_t next = 0;
      for (uint32_t k = 0; k < e.drops; ++k) {
        if (!in.gap(next, e.old_size, out[k])) [[unlikely]] {
          return in.gap_error(next, e.old_size, "position");
        }
      }
      if (!in.count(UINT32_MAX, e.adds)) return in.count_error();
      const uint64_t new_size = e.new_size();
      out = take(2 * uint64_t{e.adds});
      next = 0;
      for (uint32_t k = 0; k < e.adds; ++k) {
        if (!in.gap(next, new_size, out[2 * k])) [[unlikely]] {
          return in.gap_error(next, new_size, "position");
        }
        if (!in.u32(out[2 * k + 1])) [[unlikely]] return in.varint_error();
      }
      d.edits.push_back(e);
    }
  }
  values.resize(used);
  pos = static_cast<size_t>(in.p - body.data());
  return ok();
}

}  // namespace

namespace {

void push_edit(Delta& d, uint32_t ordinal, uint32_t layer, uint64_t old_size, const FoundEdit& f) {
  ListEdit e;
  e.ordinal = ordinal;
  e.layer = layer;
  e.old_size = static_cast<uint32_t>(old_size);
  e.at = d.edit_values.size();
  if (f.use_order()) {
    e.kind = ListEditKind::Order;
    e.adds = static_cast<uint32_t>(f.order.size());
    d.edit_values.insert(d.edit_values.end(), f.order.begin(), f.order.end());
  } else {
    e.drops = static_cast<uint32_t>(f.dropped.size());
    e.adds = static_cast<uint32_t>(f.added.size());
    d.edit_values.insert(d.edit_values.end(), f.dropped.begin(), f.dropped.end());
    for (const auto& [p, link] : f.added) {
      d.edit_values.push_back(p);
      d.edit_values.push_back(link);
    }
  }
  d.edits.push_back(e);
}

// Layer gap, old size and kind, then the edit itself.
uint64_t edit_bytes(uint64_t old_size, const FoundEdit& f) {
  return 2 + varint_size(old_size) + std::min(f.splice_bytes, f.order_bytes);
}

}  // namespace

void add_list_edit(Delta& d, uint32_t ordinal, uint32_t layer, std::span<const uint32_t> before,
                   std::span<const uint32_t> after) {
  if (std::equal(before.begin(), before.end(), after.begin(), after.end())) return;
  push_edit(d, ordinal, layer, before.size(), find_edit(before, after));
}

uint64_t list_edit_bytes(std::span<const uint32_t> before, std::span<const uint32_t> after) {
  if (std::equal(before.begin(), before.end(), after.begin(), after.end())) return 0;
  return edit_bytes(before.size(), find_edit(before, after));
}

void tell_node(Delta& d, uint32_t ordinal, Node node, const std::optional<Node>& before) {
  if (ordinal >= d.count_before || !before || before->layers.size() != node.layers.size() ||
      before->level != node.level) {
    d.nodes.emplace_back(ordinal, std::move(node));
    return;
  }
  uint64_t whole_bytes = 12;  // ordinal, level, layer count
  uint64_t edits_bytes = varint_size(ordinal) + 1;
  std::vector<std::pair<size_t, FoundEdit>> found;
  for (size_t l = 0; l < node.layers.size(); ++l) {
    whole_bytes += 4 + 4 * node.layers[l].size();
    if (before->layers[l] == node.layers[l]) continue;
    found.emplace_back(l, find_edit(before->layers[l], node.layers[l]));
    edits_bytes += edit_bytes(before->layers[l].size(), found.back().second);
  }
  if (edits_bytes >= whole_bytes) {
    d.nodes.emplace_back(ordinal, std::move(node));
    return;
  }
  for (const auto& [l, f] : found) {
    push_edit(d, ordinal, static_cast<uint32_t>(l), before->layers[l].size(), f);
  }
}

void tell_by_edits(Delta& d, const std::function<std::optional<Node>(uint32_t)>& prior) {
  std::vector<std::pair<uint32_t, Node>> nodes = std::move(d.nodes);
  d.nodes.clear();
  for (auto& [ordinal, node] : nodes) {
    tell_node(d, ordinal, std::move(node),
              ordinal < d.count_before ? prior(ordinal) : std::nullopt);
  }
  std::sort(d.edits.begin(), d.edits.end(), [](const ListEdit& a, const ListEdit& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.layer < b.layer;
  });
}

std::optional<uint32_t> highest_new_link(const ListEdit& e, std::span<const uint64_t> values) {
  std::optional<uint32_t> top;
  const uint64_t* v = values.data() + e.at;
  if (e.kind == ListEditKind::Order) {
    for (uint32_t k = 0; k < e.adds; ++k) {
      if (v[k] % 2 == 1) top = std::max(top.value_or(0), static_cast<uint32_t>(v[k] / 2));
    }
    return top;
  }
  const uint64_t* added = v + e.drops;
  for (uint32_t k = 0; k < e.adds; ++k) {
    top = std::max(top.value_or(0), static_cast<uint32_t>(added[2 * k + 1]));
  }
  return top;
}

Result<void> edit_list(const std::string& name, const ListEdit& e,
                       std::span<const uint64_t> values, std::span<const uint32_t> old,
                       std::vector<uint32_t>& out) {
  if (old.size() != e.old_size || e.at > values.size() ||
      e.value_count() > values.size() - e.at || (e.kind == ListEditKind::Splice && e.drops > e.old_size)) {
    return bad_edit(name, "edits layer " + std::to_string(e.layer) + " of node " +
                              std::to_string(e.ordinal) + " as a list of " +
                              std::to_string(e.old_size) + " links, which it is not");
  }
  const uint64_t* v = values.data() + e.at;
  const size_t n = e.new_size();
  out.resize(n);
  uint32_t* o = out.data();
  const auto past = [&] {
    return bad_edit(name, "edits node " + std::to_string(e.ordinal) + " at positions past its list");
  };
  if (e.kind == ListEditKind::Order) {
    for (size_t k = 0; k < n; ++k) {
      const uint64_t x = v[k];
      if (x % 2 == 0) {
        if (x / 2 >= old.size()) return past();
        o[k] = old[x / 2];
      } else {
        o[k] = static_cast<uint32_t>(x / 2);
      }
    }
    return ok();
  }
  // The kept links in their order, the added ones at their positions. The
  // kept ones go in runs, each up to the next add or drop: a bulk's edit
  // changes a list of 32 links in a few places.
  const uint64_t* dropped = v;
  const uint64_t* added = v + e.drops;
  size_t from = 0;
  uint32_t drop = 0;
  uint32_t add = 0;
  for (size_t k = 0; k < n;) {
    if (add < e.adds && added[2 * add] == k) {
      o[k++] = static_cast<uint32_t>(added[2 * add + 1]);
      ++add;
      continue;
    }
    while (drop < e.drops && dropped[drop] == from) {
      ++drop;
      ++from;
    }
    // At least one: the add and the drop ahead are not at k and from.
    uint64_t run = n - k;
    if (add < e.adds && added[2 * add] > k) run = std::min(run, added[2 * add] - k);
    if (drop < e.drops && dropped[drop] > from) run = std::min(run, dropped[drop] - from);
    if (run > old.size() - std::min(from, old.size())) return past();
    std::copy_n(old.data() + from, run, o + k);
    k += run;
    from += run;
  }
  while (drop < e.drops && dropped[drop] == from) {
    ++drop;
    ++from;
  }
  if (add != e.adds || drop != e.drops || from != old.size()) return past();
  return ok();
}

uint64_t trailing_checksum(std::span<const uint8_t> blob) {
  if (blob.size() < kVidxChecksumSize) return 0;
  return load_le64(blob.data() + blob.size() - kVidxChecksumSize);
}

std::vector<uint8_t> base_to_bytes(uint64_t graph_bytes,
                                   const std::function<void(ByteWriter&)>& write_graph,
                                   std::span<const ResolverEntry> resolver,
                                   const deletion::DocBitmap& tombstones, uint64_t narrow_limit) {
  ByteWriter tombs;
  tombstones.serialize_portable(tombs);
  // The resolver's count and the tombstones' length are held below 2^32 by
  // the 32-bit ordinals they count; only the graph grows past it.
  const bool wide = graph_bytes > narrow_limit;
  ByteWriter out = reserved_writer(kBaseHeaderSize + graph_bytes + 4 +
                                       kResolverEntrySize * resolver.size() + 4 + tombs.size() +
                                       8,
                                   kBaseHeaderSize);
  out.bytes(std::span<const uint8_t>(kVidxMagic, 4));
  out.u8(wide ? kVidxWideVersion : kVidxVersion);
  if (wide) {
    out.u64_le(graph_bytes);
  } else {
    out.u32_le(static_cast<uint32_t>(graph_bytes));
  }
  const size_t graph_at = out.size();
  write_graph(out);
  KEST_CHECK(out.size() - graph_at == graph_bytes);
  out.u32_le(static_cast<uint32_t>(resolver.size()));
  for (const ResolverEntry& e : resolver) {
    out.u64_le(e.segment.value);
    out.u32_le(e.doc);
  }
  out.u32_le(static_cast<uint32_t>(tombs.size()));
  out.bytes(tombs.data());
  out.u64_le(storage::header::xxh3_checksum(out.data()));
  return out.take();
}

// A bulk's delta runs to tens of megabytes. Room reserved past what is
// written costs address space only: those pages are never touched.
uint64_t delta_bytes_bound(const Delta& d) {
  constexpr uint64_t kVarint32 = 5;
  constexpr uint64_t kVarint64 = 10;
  uint64_t n = kDeltaHeaderSize + 4 * uint64_t{d.vectors.size()} + 4;
  for (const auto& [ordinal, node] : d.nodes) {
    n += 12;
    for (const std::vector<uint32_t>& list : node.layers) n += 4 + 4 * uint64_t{list.size()};
  }
  // Per node a count and an ordinal, per edit a layer, a size, a kind and two
  // counts, per value at most a varint64.
  n += kVarint32 + 2 * kVarint32 * d.edits.size() + (4 * kVarint32 + 1) * d.edits.size() +
       kVarint64 * d.edit_values.size();
  n += 4 + 16 * uint64_t{d.owners.size()} + 4 + 4 * uint64_t{d.tombstones.size()} + 4;
  for (const DocMap& m : d.doc_maps) n += 20 + 4 * uint64_t{m.docs.size()};
  return n + kVidxChecksumSize;
}

std::vector<uint8_t> delta_to_bytes(const Delta& d) {
  ByteWriter out = reserved_writer(delta_bytes_bound(d), kDeltaHeaderSize);
  out.bytes(std::span<const uint8_t>(kDeltaMagic, 4));
  out.u8(d.edits.empty() ? kDeltaWholeListsVersion : kDeltaVersion);
  out.u32_le(d.seq);
  out.u64_le(d.prev_checksum);
  out.u32_le(d.dims);
  out.u32_le(d.count_before);  // kKeepsGraph for both counts when the graph stays
  out.u32_le(d.count_after);
  out.u32_le(d.entry_point.value_or(kNoEntry));
  out.u32_le(d.max_level);
  for (float x : d.vectors) out.f32_le(x);
  out.u32_le(static_cast<uint32_t>(d.nodes.size()));
  for (const auto& [ordinal, node] : d.nodes) write_node(out, ordinal, node);
  if (!d.edits.empty()) write_edits(out, d);
  out.u32_le(static_cast<uint32_t>(d.owners.size()));
  for (const auto& [ordinal, owner] : d.owners) {
    out.u32_le(ordinal);
    out.u64_le(owner.segment.value);
    out.u32_le(owner.doc);
  }
  out.u32_le(static_cast<uint32_t>(d.tombstones.size()));
  for (uint32_t t : d.tombstones) out.u32_le(t);
  out.u32_le(static_cast<uint32_t>(d.doc_maps.size()));
  for (const DocMap& m : d.doc_maps) {
    out.u64_le(m.from.value);
    out.u64_le(m.to.value);
    out.u32_le(static_cast<uint32_t>(m.docs.size()));
    for (uint32_t doc : m.docs) out.u32_le(doc);
  }
  out.u64_le(storage::header::xxh3_checksum(out.data()));
  return out.take();
}

std::optional<uint8_t> base_version(std::span<const uint8_t> head) {
  if (head.size() < kBaseHeadBytes || !std::equal(kVidxMagic, kVidxMagic + 4, head.begin())) {
    return std::nullopt;
  }
  return head[sizeof(kVidxMagic)];
}

std::optional<DeltaPlace> delta_place(std::span<const uint8_t> blob) {
  // Magic and version, then the place: u32 seq, u64 checksum before.
  constexpr size_t kPlaceAt = sizeof(kDeltaMagic) + 1;
  if (blob.size() < kPlaceAt + 12 || !std::equal(kDeltaMagic, kDeltaMagic + 4, blob.begin())) {
    return std::nullopt;
  }
  return DeltaPlace{load_le32(blob.data() + kPlaceAt), load_le64(blob.data() + kPlaceAt + 4)};
}

Result<FieldState> parse_base(const std::string& name, std::span<const uint8_t> blob,
                              uint64_t mapped_dims) {
  if (blob.size() <= 4) {
    return KestError::corrupted("vector index blob for field " + name + " too short: " +
                                std::to_string(blob.size()) + " bytes");
  }
  if (!std::equal(kVidxMagic, kVidxMagic + 4, blob.begin())) {
    return KestError::corrupted("vector index blob for field " + name + " missing magic prefix");
  }
  // The trailing checksum covers everything before it; damage anywhere is
  // caught here rather than by whichever field it happens to hit. It is
  // checked before the version, which it covers too: a flipped version bit
  // is damage, and only a blob that is whole can be of an unknown version.
  KEST_ASSIGN_OR_RETURN(const std::span<const uint8_t> body,
                        checked_body("vector index blob", name, blob));
  if (!base_takes_deltas(blob[4]) && blob[4] != kVidxStandaloneVersion) {
    return KestError::segment_format_unknown("unknown vector index blob version " +
                                             std::to_string(blob[4]) + " for field " + name);
  }
  size_t pos = 5;
  uint64_t graph_len = 0;
  if (blob[4] == kVidxWideVersion) {
    KEST_ASSIGN_OR_RETURN(graph_len, read_u64(body, pos));
  } else {
    KEST_ASSIGN_OR_RETURN(graph_len, hnsw::read_u32(body, pos));
  }
  KEST_ASSIGN_OR_RETURN(auto graph_bytes, hnsw::take_bytes(body, pos, graph_len));
  FieldState out;
  KEST_ASSIGN_OR_RETURN(out.graph, HnswIndex::from_bytes(graph_bytes));
  if (out.graph.dims != mapped_dims) {
    return KestError::corrupted("vector index blob for field " + name + " holds vectors of " +
                                std::to_string(out.graph.dims) + " dimensions, the field has " +
                                std::to_string(mapped_dims));
  }
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(body, pos));
  KEST_TRY(hnsw::checked_len(body, pos, n, kResolverEntrySize));
  out.resolver.resize(n);
  for (ResolverEntry& e : out.resolver) {
    e.segment = SegmentId(load_le64(body.data() + pos));
    e.doc = load_le32(body.data() + pos + 8);
    pos += kResolverEntrySize;
  }
  if (n != out.graph.count()) {
    return KestError::corrupted("vector index resolver/graph mismatch for field " + name +
                                ": graph has " + std::to_string(out.graph.count()) +
                                " vectors, resolver has " + std::to_string(n));
  }
  KEST_ASSIGN_OR_RETURN(const uint32_t t, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(auto tomb_bytes, hnsw::take_bytes(body, pos, t));
  auto tombstones = deletion::DocBitmap::deserialize_portable(tomb_bytes);
  if (!tombstones.has_value()) {
    return KestError::corrupted("vector index tombstones for field " + name +
                                " unreadable: " + tombstones.error().message());
  }
  out.tombstones = std::move(tombstones).value();
  const std::vector<uint32_t> dead = out.tombstones.to_vector();
  if (!dead.empty() && dead.back() >= n) {
    return KestError::corrupted("vector index tombstone past the graph for field " + name +
                                ": ordinal " + std::to_string(dead.back()) + " of " +
                                std::to_string(n) + " vectors");
  }
  return out;
}

Result<Delta> parse_delta(const std::string& name, std::span<const uint8_t> blob, uint32_t seq,
                          uint64_t prev_checksum) {
  return parse_delta(name, blob, seq, prev_checksum, Delta{});
}

Result<Delta> parse_delta(const std::string& name, std::span<const uint8_t> blob, uint32_t seq,
                          uint64_t prev_checksum, Delta spare) {
  if (blob.size() <= 4 || !std::equal(kDeltaMagic, kDeltaMagic + 4, blob.begin())) {
    return KestError::corrupted("vector index delta for field " + name + " missing magic prefix");
  }
  KEST_ASSIGN_OR_RETURN(const std::span<const uint8_t> body,
                        checked_body("vector index delta", name, blob));
  if (blob[4] != kDeltaVersion && blob[4] != kDeltaWholeListsVersion) {
    return KestError::segment_format_unknown("unknown vector index delta version " +
                                             std::to_string(blob[4]) + " for field " + name);
  }
  size_t pos = 5;
  Delta d;
  d.edits = std::move(spare.edits);
  d.edits.clear();
  d.edit_values = std::move(spare.edit_values);
  d.edit_values.clear();
  d.vectors = std::move(spare.vectors);
  d.vectors.clear();
  // The whole nodes are read into those of the delta before, so that a
  // bulk's ten thousand new nodes free and allocate no list.
  d.nodes = std::move(spare.nodes);
  spare = Delta{};  // the rest of it goes now, not once this delta is read
  KEST_ASSIGN_OR_RETURN(d.seq, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(d.prev_checksum, read_u64(body, pos));
  if (d.seq != seq || d.prev_checksum != prev_checksum) {
    return KestError::corrupted("vector index delta for field " + name + " follows blob " +
                                std::to_string(d.seq - 1) + " (" + hex(d.prev_checksum) +
                                ") of its chain, not blob " + std::to_string(seq - 1) + " (" +
                                hex(prev_checksum) + ")");
  }
  KEST_ASSIGN_OR_RETURN(d.dims, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(d.count_before, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(d.count_after, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t entry, hnsw::read_u32(body, pos));
  if (entry != kNoEntry) d.entry_point = entry;
  KEST_ASSIGN_OR_RETURN(d.max_level, hnsw::read_u32(body, pos));
  const bool keeps_graph = d.count_before == kKeepsGraph && d.count_after == kKeepsGraph;
  if (keeps_graph) d.count_before = d.count_after = 0;
  if (d.count_after < d.count_before || d.count_after == kNoEntry || d.max_level > kMaxLevel) {
    return KestError::corrupted("vector index delta for field " + name + " grows the graph from " +
                                std::to_string(d.count_before) + " to " +
                                std::to_string(d.count_after) + " vectors, top layer " +
                                std::to_string(d.max_level));
  }
  const uint64_t added = uint64_t{d.count_after} - d.count_before;
  KEST_TRY(hnsw::checked_len(body, pos, added, uint64_t{d.dims} * 4));
  if (d.dims == 0 && added > 0) {
    return KestError::corrupted("vector index delta for field " + name +
                                " adds vectors of 0 dimensions");
  }
  d.vectors.resize(added * d.dims);
  if constexpr (std::endian::native == std::endian::little) {
    if (!d.vectors.empty()) std::memcpy(d.vectors.data(), body.data() + pos, d.vectors.size() * 4);
    pos += d.vectors.size() * 4;
  } else {
    for (float& x : d.vectors) {
      x = std::bit_cast<float>(load_le32(body.data() + pos));
      pos += 4;
    }
  }
  KEST_ASSIGN_OR_RETURN(const uint32_t nodes, hnsw::read_u32(body, pos));
  KEST_TRY(hnsw::checked_len(body, pos, nodes, 12));
  if (d.nodes.size() > nodes) d.nodes.resize(nodes);
  d.nodes.reserve(nodes);
  for (uint32_t i = 0; i < nodes; ++i) {
    KEST_ASSIGN_OR_RETURN(const uint32_t ordinal, hnsw::read_u32(body, pos));
    if (i == d.nodes.size()) d.nodes.emplace_back();
    d.nodes[i].first = ordinal;
    KEST_TRY(read_node_into(body, pos, d.nodes[i].second));
  }
  if (blob[4] == kDeltaVersion) KEST_TRY(read_edits(body, pos, name, d));
  KEST_ASSIGN_OR_RETURN(const uint32_t owners, hnsw::read_u32(body, pos));
  KEST_TRY(hnsw::checked_len(body, pos, owners, 4 + kResolverEntrySize));
  d.owners.reserve(owners);
  for (uint32_t i = 0; i < owners; ++i) {
    const uint8_t* p = body.data() + pos;
    d.owners.emplace_back(load_le32(p), ResolverEntry{SegmentId(load_le64(p + 4)), load_le32(p + 12)});
    pos += 4 + kResolverEntrySize;
  }
  KEST_TRY(read_u32_list(body, pos, d.tombstones));
  KEST_ASSIGN_OR_RETURN(const uint32_t maps, hnsw::read_u32(body, pos));
  KEST_TRY(hnsw::checked_len(body, pos, maps, 20));
  d.doc_maps.resize(maps);
  for (DocMap& m : d.doc_maps) {
    KEST_ASSIGN_OR_RETURN(const uint64_t from, read_u64(body, pos));
    KEST_ASSIGN_OR_RETURN(const uint64_t to, read_u64(body, pos));
    m.from = SegmentId(from);
    m.to = SegmentId(to);
    KEST_TRY(read_u32_list(body, pos, m.docs));
  }
  if (pos != body.size()) {
    return KestError::corrupted("vector index delta for field " + name + " has " +
                                std::to_string(body.size() - pos) + " bytes past its end");
  }
  if (keeps_graph) {
    if (!d.nodes.empty() || !d.edits.empty() || !d.owners.empty() || !d.tombstones.empty()) {
      return KestError::corrupted("vector index delta for field " + name +
                                  " keeps the graph, yet changes it");
    }
    d.count_before = d.count_after = kKeepsGraph;
  }
  return d;
}

std::vector<uint32_t> apply_doc_maps(std::span<const DocMap> maps,
                                     std::vector<ResolverEntry>& resolver,
                                     deletion::DocBitmap& tombstones) {
  std::vector<uint32_t> changed;
  if (maps.empty()) return changed;
  std::unordered_map<uint64_t, const DocMap*> by_source;
  for (const DocMap& m : maps) by_source[m.from.value] = &m;
  // Owners come in runs of one segment: the map is looked up once a run.
  std::optional<SegmentId> segment;
  const DocMap* map = nullptr;
  for (size_t i = 0; i < resolver.size(); ++i) {
    ResolverEntry& e = resolver[i];
    if (segment != e.segment) {
      segment = e.segment;
      const auto it = by_source.find(e.segment.value);
      map = it == by_source.end() ? nullptr : it->second;
    }
    if (map == nullptr) continue;
    const auto ordinal = static_cast<uint32_t>(i);
    const uint32_t doc = e.doc < map->docs.size() ? map->docs[e.doc] : kDroppedDoc;
    // The merge drops exactly the deleted documents, so a vector it kept no
    // place for belongs to a deleted document: it stays with its old owner,
    // tombstoned.
    if (doc == kDroppedDoc) {
      tombstones.add(ordinal);
    } else {
      e = ResolverEntry{map->to, doc};
    }
    changed.push_back(ordinal);
  }
  return changed;
}

namespace {

bool joinable(const Delta& first, const Delta& second) {
  if (!first.doc_maps.empty() || !second.doc_maps.empty()) return false;
  if (first.count_before == kKeepsGraph || second.count_before == kKeepsGraph) return false;
  return second.count_before == first.count_after && second.dims == first.dims;
}

}  // namespace

std::optional<Delta> join_deltas(const Delta& first, const Delta& second,
                                 const std::function<Node(uint32_t)>& now) {
  if (!joinable(first, second)) return std::nullopt;
  std::vector<uint32_t> touched;
  touched.reserve(first.nodes.size() + first.edits.size() + second.nodes.size() +
                  second.edits.size());
  for (const Delta* d : {&first, &second}) {
    for (const auto& [ordinal, node] : d->nodes) touched.push_back(ordinal);
    for (const ListEdit& e : d->edits) touched.push_back(e.ordinal);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  Delta whole_first = first;
  whole_first.nodes.clear();
  whole_first.edits.clear();
  whole_first.edit_values.clear();
  Delta whole_second = second;
  whole_second.nodes.clear();
  whole_second.edits.clear();
  whole_second.edit_values.clear();
  whole_second.nodes.reserve(touched.size());
  for (uint32_t ordinal : touched) whole_second.nodes.emplace_back(ordinal, now(ordinal));
  return combine_deltas(whole_first, whole_second);
}

std::optional<Delta> combine_deltas(const Delta& first, const Delta& second) {
  if (!joinable(first, second)) return std::nullopt;
  // An edit tells a list against the state before its own delta only.
  if (!first.edits.empty() || !second.edits.empty()) return std::nullopt;
  Delta out = second;
  out.seq = first.seq;
  out.prev_checksum = first.prev_checksum;
  out.count_before = first.count_before;
  out.vectors = first.vectors;
  out.vectors.insert(out.vectors.end(), second.vectors.begin(), second.vectors.end());
  // Records of one ordinal: the later write's, which holds its whole state.
  const auto merge = [](const auto& earlier, const auto& later) {
    auto merged = later;
    merged.insert(merged.end(), earlier.begin(), earlier.end());
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    merged.erase(std::unique(merged.begin(), merged.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 merged.end());
    return merged;
  };
  out.nodes = merge(first.nodes, second.nodes);
  out.owners = merge(first.owners, second.owners);
  out.tombstones = first.tombstones;
  out.tombstones.insert(out.tombstones.end(), second.tombstones.begin(), second.tombstones.end());
  std::sort(out.tombstones.begin(), out.tombstones.end());
  out.tombstones.erase(std::unique(out.tombstones.begin(), out.tombstones.end()),
                       out.tombstones.end());
  return out;
}

std::string chain_label(FieldId field, const std::string& name) {
  return name.empty() ? "FieldId(" + std::to_string(field.value) + ")" : "'" + name + "'";
}

}  // namespace kest::vector
