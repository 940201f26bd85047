/*
 * Tests how SegmentReader opens segment bytes and reads their components, using segments laid out
 * by hand or built with SegmentBuilder. raw_segment writes a header whose component table points
 * at payloads placed back to back after it. open_error and load_error return the IndexCorrupted
 * message that comes from opening, or from loading each component in table order. Header checks
 * such as bounds and the required DocStore happen at open, while checksums and directory checks
 * run when a component is first read. Copies of a reader share components that have already been
 * loaded. rechecksummed recomputes every checksum, so byte damage gets past the checksums and must
 * be caught by the decoders.
 */
#include "segment/segment_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/bytes.h"
#include "inverted/block_max_postings.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/transducer/term_dict_builder.h"
#include "segment/block_checksums.h"
#include "segment/segment_builder.h"
#include "segment_test_util.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using field_value::DocumentFields;
using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::make_mapping;
using testing::tokens;

using Payload = std::pair<uint8_t, std::vector<uint8_t>>;

// Eight zero bytes used as the payload of kind-3 entries, the DocStore component; the first test
// shows that open accepts them.
const std::vector<uint8_t> kEmptyStore(8, 0);

// A segment with exactly these component entries, in this order, each
// pointing at its payload (stretched by `extra` bytes for the last one).
std::vector<uint8_t> raw_segment(const std::vector<Payload>& payloads, uint32_t doc_count = 0,
                                 std::vector<FieldMeta> fields = {}, uint64_t extra = 0) {
  SegmentHeader h;
  h.segment_id = SegmentId(9);
  h.doc_count = h.doc_count_again = doc_count;
  h.fields = std::move(fields);
  for (const auto& [kind, bytes] : payloads) {
    // Offsets are left at 0 here because the header's encoded size depends on how many entries the
    // table holds, so they can only be set once every entry is present.
    h.components.push_back({kind, 0, bytes.size(), format::payload_checksum(bytes)});
  }
  // Payloads follow the encoded header directly, each starting where the previous one ends, in
  // table order.
  uint64_t offset = h.encoded_size();
  for (ComponentEntry& e : h.components) {
    e.offset = offset;
    offset += e.length;
  }
  // The checksum still covers only the real bytes; `extra` makes the last entry claim bytes past
  // the end of the file, so its bounds check fails.
  if (!h.components.empty()) h.components.back().length += extra;
  std::vector<uint8_t> out = h.to_bytes().value();
  for (const auto& [kind, bytes] : payloads) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::string open_error(std::vector<uint8_t> bytes) {
  Result<SegmentReader> r = SegmentReader::open(std::move(bytes));
  EXPECT_FALSE(r.has_value());
  // Returning an empty string on an unexpected success makes the caller's message checks fail
  // instead of reading an error that is not there.
  if (r.has_value()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  return r.error().message();
}

// The first error of loading every component in table order; directories
// are checked when their component loads, not at open.
std::string load_error(std::vector<uint8_t> bytes) {
  Result<SegmentReader> r = SegmentReader::open(std::move(bytes));
  // The "open: " prefix keeps failures at open apart from failures at load in the caller's
  // comparison.
  if (!r.has_value()) return "open: " + r.error().message();
  for (const ComponentEntry& e : r->header().components) {
    Result<std::optional<std::span<const uint8_t>>> loaded =
        r->component(static_cast<ComponentKind>(e.kind));
    if (!loaded.has_value()) {
      EXPECT_EQ(loaded.error().kind(), ErrorKind::IndexCorrupted);
      return loaded.error().message();
    }
  }
  // Reaching this line means the damage under test was never reported by any component load.
  ADD_FAILURE() << "every component loaded";
  return "";
}

// One field's inverted entry mapping each term to the given offset.
std::vector<uint8_t> inverted_payload(FieldId field,
                                      std::vector<std::pair<std::string, uint64_t>> terms,
                                      const std::vector<uint8_t>& postings,
                                      std::optional<std::vector<uint8_t>> norms = std::nullopt) {
  inverted::term_dict::TermDictBuilder dict;
  for (const auto& [term, offset] : terms) dict.add(term, offset);
  const std::vector<uint8_t> dictionary = std::move(dict).finish();
  inverted::InvertedComponentWriter w;
  // The optional span points into `*norms`, which lives in the caller's argument for the whole
  // call.
  EXPECT_TRUE(w.add_field(field, dictionary, postings,
                          norms ? std::optional<std::span<const uint8_t>>(*norms) : std::nullopt)
                  .has_value());
  return std::move(w).finish();
}

std::vector<uint8_t> block_max_list(std::vector<DocId> docs) {
  inverted::postings::BlockMaxPostingListWriter w;
  // Each document is added with a term frequency of 1, which read_postings later reports as
  // entries such as {0, 1, {}}.
  for (DocId d : docs) w.add(d, 1);
  std::vector<uint8_t> out;
  EXPECT_TRUE(w.write_into(out).has_value());
  return out;
}

TEST(SegmentReader, ComponentsMustLieInsideTheBytes) {
  EXPECT_TRUE(SegmentReader::open(raw_segment({{3, kEmptyStore}})).has_value());
  // With extra = 1, the DocStore entry reaches one byte past the end of the bytes, and the error
  // names the component.
  const std::string message = open_error(raw_segment({{3, kEmptyStore}}, 0, {}, 1));
  EXPECT_NE(message.find("DocStore"), std::string::npos) << message;
  // An offset near 2^64 must not wrap around the length check.
  SegmentHeader h = SegmentHeader::from_bytes(raw_segment({{3, kEmptyStore}})).value();
  // With length 8, the sum UINT64_MAX - 2 + 8 wraps to 5 in unsigned arithmetic, which would pass
  // an offset + length <= size check.
  h.components[0].offset = UINT64_MAX - 2;
  std::vector<uint8_t> bytes = h.to_bytes().value();
  // The payload is still appended after the header, so the file has enough bytes and only the
  // entry's offset is out of range.
  bytes.insert(bytes.end(), kEmptyStore.begin(), kEmptyStore.end());
  // The message is not inspected; open_error itself expects a failure of kind IndexCorrupted.
  open_error(bytes);
}

TEST(SegmentReader, DocumentStoreIsRequired) {
  EXPECT_EQ(open_error(raw_segment({})), "segment must have a DocStore component");
  // A table that holds only a kind-2 entry is refused for the same reason as an empty one.
  EXPECT_EQ(open_error(raw_segment({{2, {0, 0}}})), "segment must have a DocStore component");
}

TEST(SegmentReader, SpatialDirectoryIsListedAndChecked) {
  std::vector<SpatialPayload> stores = {{FieldId(3), SpatialStoreKind::Point, {1, 2, 3}},
                                        {FieldId(2), SpatialStoreKind::Shape, {4, 5}},
                                        {FieldId(1), SpatialStoreKind::Point, {}}};
  const std::vector<uint8_t> spatial = spatial_directory::encode_spatial(stores);
  EXPECT_EQ(kest::testing::to_hex(spatial),
            kest::testing::to_hex(kest::testing::from_hex(
                "0300  0100 00 00000000  0300 00 03000000 010203  0200 01 02000000 0405")));
  using mapping::FieldKind;
  const std::vector<FieldMeta> table = {{"p1", FieldKind::GeoPoint, FieldId(1), 0},
                                        {"s2", FieldKind::GeoShape, FieldId(2), 0},
                                        {"p3", FieldKind::GeoPoint, FieldId(3), 0}};
  const SegmentReader r =
      SegmentReader::open(raw_segment({{5, spatial}, {3, kEmptyStore}}, 0, table)).value();
  using Pair = std::pair<FieldId, SpatialStoreKind>;
  // The expected listing orders fields 1, 3, 2, which is not the order the stores were passed to
  // encode_spatial.
  EXPECT_EQ(r.spatial_stores().value(),
            (std::vector<Pair>{{FieldId(1), SpatialStoreKind::Point},
                               {FieldId(3), SpatialStoreKind::Point},
                               {FieldId(2), SpatialStoreKind::Shape}}));
  EXPECT_EQ(r.spatial_store_bytes(FieldId(2), SpatialStoreKind::Shape).value()->size(), 2u);
  // Lookup matches field and kind together, so field 2 under Point finds nothing, even though it
  // has a Shape store.
  EXPECT_EQ(r.spatial_store_bytes(FieldId(2), SpatialStoreKind::Point).value(), std::nullopt);

  std::vector<uint8_t> bad = spatial;
  bad[4] = 2;  // the first entry's sub-type
  // The sub-type is checked when the directory loads, not at open, which is why load_error is
  // used.
  EXPECT_EQ(load_error(raw_segment({{5, bad}, {3, kEmptyStore}}, 0, table)),
            "unknown spatial store sub-type 2: file corruption");
  // Each store is for a field the segment's table maps as its kind of geo
  // field: reads look stores up by field and kind and would never find one
  // under another.
  std::vector<FieldMeta> swapped = table;
  // p3 now claims GeoShape while the directory still holds a Point store for field 3.
  swapped[2].field_type = FieldKind::GeoShape;
  EXPECT_EQ(load_error(raw_segment({{5, spatial}, {3, kEmptyStore}}, 0, swapped)),
            "segment 9 stores a Point spatial index for field 3 (p3) mapped as GeoShape");
  // Only the first two table rows are kept, so field 3 has a store but no mapping.
  EXPECT_EQ(load_error(raw_segment({{5, spatial}, {3, kEmptyStore}}, 0,
                                   {table.begin(), table.begin() + 2})),
            "segment 9 stores a Point spatial index for field 3, which its field table lacks");
  // Each proper prefix of the directory gets a fresh checksum from raw_segment, so only the
  // decoder can notice the cut; load_error requires it to fail with IndexCorrupted. The empty
  // prefix (n = 0) is not tried.
  for (size_t n = 1; n < spatial.size(); ++n) {
    SCOPED_TRACE(n);
    const auto end = spatial.begin() + static_cast<std::ptrdiff_t>(n);
    load_error(raw_segment({{5, std::vector<uint8_t>(spatial.begin(), end)},
                            {3, kEmptyStore}}, 0, table));
  }
}

TEST(SegmentReader, NoInvertedComponentAnswersNone) {
  // With only the DocStore present, every inverted, column and presence query answers none or zero
  // instead of failing.
  const SegmentReader r = SegmentReader::open(raw_segment({{3, kEmptyStore}})).value();
  EXPECT_EQ(r.field_index(FieldId(0)).value(), std::nullopt);
  EXPECT_EQ(r.term_state(FieldId(0), "a").value(), std::nullopt);
  EXPECT_EQ(r.postings(FieldId(0), "a").value(), std::nullopt);
  EXPECT_EQ(r.postings_bytes(TermState{0, 0, FieldId(0)}).value(), std::nullopt);
  EXPECT_TRUE(r.indexed_field_ids().value().empty());
  EXPECT_EQ(r.column(FieldId(0)).value(), std::nullopt);
  EXPECT_EQ(r.detect_presence_source(FieldId(0)).value(), PresenceSource::Detect);
  EXPECT_EQ(r.present_count(FieldId(0), PresenceSource::Detect).value(), 0u);
}

TEST(SegmentReader, TermStatesFollowTheDictionaryOffsets) {
  std::vector<uint8_t> postings = block_max_list({0, 2});
  // `second` is the offset where b's list begins, right after a's list.
  const uint64_t second = postings.size();
  const std::vector<uint8_t> b_list = block_max_list({1});
  postings.insert(postings.end(), b_list.begin(), b_list.end());
  // The three bytes hold term c's list, which the dictionary places at postings.size() - 3.
  postings.insert(postings.end(), {7, 7, 7});  // a list of 3 bytes at the end
  const std::vector<uint8_t> inv = inverted_payload(
      FieldId(4), {{"a", 0}, {"b", second}, {"c", postings.size() - 3}, {"d", postings.size()}},
      postings);
  const SegmentReader r = SegmentReader::open(raw_segment({{1, inv}, {3, kEmptyStore}}, 3)).value();
  EXPECT_EQ(r.indexed_field_ids().value(), std::vector<FieldId>{FieldId(4)});
  // Each list ends where the next term's begins.
  EXPECT_EQ(r.term_state(FieldId(4), "a").value(), (TermState{0, 2, FieldId(4), second}));
  EXPECT_EQ(r.term_state(FieldId(4), "b").value(),
            (TermState{second, 1, FieldId(4), postings.size() - 3}));
  // c's three bytes are too short for a list header, and the state reports zero documents for it.
  EXPECT_EQ(r.term_state(FieldId(4), "c").value()->doc_freq, 0u);
  EXPECT_EQ(r.term_state(FieldId(4), "zz").value(), std::nullopt);
  EXPECT_EQ(r.term_state(FieldId(5), "a").value(), std::nullopt);

  // A term names a document at least: a list shorter than its header, or
  // none at the postings' end, is damage, not a term without documents.
  const TermState d = r.term_state(FieldId(4), "d").value().value();
  EXPECT_EQ(r.postings_bytes(d).error().kind(), ErrorKind::IndexCorrupted);
  // A state built by hand past the postings' end, with its last member left at its default,
  // answers none rather than an error, unlike the dictionary's d at exactly the end.
  EXPECT_EQ(r.postings_bytes(TermState{postings.size() + 1, 0, FieldId(4)}).value(), std::nullopt);
  EXPECT_EQ(r.postings(FieldId(4), "c").error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(testing::read_postings(r, FieldId(4), "a").value(),
            (std::vector<testing::PostingEntry>{{0, 1, {}}, {2, 1, {}}}));
}

TEST(SegmentReader, DictionaryOffsetBeyondThePostingsIsDamage) {
  const std::vector<uint8_t> postings = block_max_list({0});
  // Offset 1000 lies far beyond the single short list that makes up the postings.
  const std::vector<uint8_t> inv = inverted_payload(FieldId(0), {{"x", 1000}}, postings);
  const SegmentReader r = SegmentReader::open(raw_segment({{1, inv}, {3, kEmptyStore}}, 1)).value();
  // The bad offset is refused as soon as the term's state is derived, before any postings are
  // read.
  EXPECT_EQ(r.term_state(FieldId(0), "x").error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(r.postings(FieldId(0), "x").error().kind(), ErrorKind::IndexCorrupted);
}

TEST(SegmentReader, NormsMustCoverEveryDocument) {
  const std::vector<uint8_t> postings = block_max_list({0});
  // Norms for two documents, so they match a doc_count of 2 and fall one short of 3.
  const std::vector<uint8_t> norms = inverted::norms::FieldNormsWriter(FieldId(0), {1, 0}).finish();
  const std::vector<uint8_t> inv = inverted_payload(FieldId(0), {{"x", 0}}, postings, norms);
  // Open does not read norms; the count mismatch shows up only when the inverted component loads,
  // in the next case.
  EXPECT_TRUE(SegmentReader::open(raw_segment({{1, inv}, {3, kEmptyStore}}, 2)).has_value());
  const std::string message = load_error(raw_segment({{1, inv}, {3, kEmptyStore}}, 3));
  // No field table is passed to raw_segment, so the message marks field 0 as not in it.
  EXPECT_TRUE(message.ends_with("field 0 (not in the field table) holds 2 norms for 3 documents"))
      << message;
}

TEST(SegmentReader, FirstEntryOfAKindWins) {
  const std::vector<uint8_t> first = inverted_payload(FieldId(1), {{"x", 0}}, block_max_list({0}));
  const std::vector<uint8_t> second = inverted_payload(FieldId(2), {{"y", 0}}, block_max_list({0}));
  const SegmentReader r =
      SegmentReader::open(raw_segment({{1, first}, {1, second}, {3, kEmptyStore}}, 1)).value();
  // The second inverted entry is never consulted, so field 2 is unknown even though that payload
  // indexes it.
  EXPECT_EQ(r.indexed_field_ids().value(), std::vector<FieldId>{FieldId(1)});
  EXPECT_EQ(r.field_index(FieldId(2)).value(), std::nullopt);
}

TEST(SegmentReader, PresenceSourcesAndCounts) {
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.norms = false;
  FieldMapping dv_off = FieldMapping::with_defaults("code", FieldKind::Keyword);
  dv_off.doc_values = false;
  // Field ids follow mapping order: title 0, tag 1, n 2, body 3, code 4, vec 5, as the find_field
  // check at the end confirms.
  const mapping::Mapping m = make_mapping(
      {FieldMapping::with_defaults("title", FieldKind::Text),
       FieldMapping::with_defaults("tag", FieldKind::Keyword),
       FieldMapping::with_defaults("n", FieldKind::Long), body, dv_off,
       FieldMapping::with_defaults(
           "vec", mapping::FieldType::dense_vector(2, mapping::QuantizationType::Int8))});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(4), m).value();
  for (uint32_t d = 0; d < 10; ++d) {
    std::vector<FieldTokens> toks;
    DocumentFields stores;
    // Only the five even documents have title tokens, yet the expected Norms count is 10.
    if (d % 2 == 0) toks.push_back({FieldId(0), tokens({"t"})});
    // Documents 0 to 5 have a tag, which gives the sparse column its 6 entries.
    if (d < 6) {
      toks.push_back({FieldId(1), tokens({"g"})});
      stores.columns.push_back({FieldId(1), columnar::ColumnValue::keyword("g").value()});
    }
    stores.columns.push_back({FieldId(2), columnar::ColumnValue::i64(d)});
    // Documents 0, 3, 6 and 9 have body, which has no norms, so body's presence is written
    // explicitly: 4 documents.
    if (d % 3 == 0) {
      toks.push_back({FieldId(3), tokens({"b"})});
      stores.present.push_back(FieldId(3));
    }
    if (d == 4) {
      toks.push_back({FieldId(4), tokens({"c"})});
      stores.present.push_back(FieldId(4));
    }
    // vec appears only as an explicit presence on document 7, with no tokens and no column value.
    if (d == 7) stores.present.push_back(FieldId(5));
    b.add_document(toks, "{}");
    b.mark_root();
    // Each iteration adds a single root document, so d is also that document's id.
    b.add_stores(d, std::move(stores));
  }
  const SegmentReader r = SegmentReader::open(
      builder::assemble_segment(std::move(b).into_parts().value()).value()).value();

  struct Case {
    uint16_t field;
    PresenceSource detected;
    uint32_t count;
  };
  const Case cases[] = {
      {0, PresenceSource::Norms, 10},             // every document has a norm byte
      {1, PresenceSource::Column, 6},             // sparse keyword column
      {2, PresenceSource::Column, 10},            // dense long column
      {3, PresenceSource::ExplicitPresence, 4},   // text without norms
      {4, PresenceSource::ExplicitPresence, 1},   // keyword without doc values
      {5, PresenceSource::ExplicitPresence, 1},   // dense_vector
      {9, PresenceSource::Detect, 0},             // nothing holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(r.detect_presence_source(FieldId(c.field)).value(), c.detected);
    // Asking with Detect must give the same count as asking with the detected source directly.
    EXPECT_EQ(r.present_count(FieldId(c.field), PresenceSource::Detect).value(), c.count);
    EXPECT_EQ(r.present_count(FieldId(c.field), c.detected).value(), c.count);
    // NotRecorded counts zero for every field, including ones that do have data.
    EXPECT_EQ(r.present_count(FieldId(c.field), PresenceSource::NotRecorded).value(), 0u);
  }
  // A source that holds nothing for the field counts nothing.
  EXPECT_EQ(r.present_count(FieldId(1), PresenceSource::Norms).value(), 0u);
  EXPECT_EQ(r.present_count(FieldId(0), PresenceSource::Column).value(), 0u);
  EXPECT_EQ(r.present_count(FieldId(0), PresenceSource::ExplicitPresence).value(), 0u);
  EXPECT_EQ(r.find_field("vec")->id, FieldId(5));
  // find_field matches whole names only, so the prefix "ve" finds nothing.
  EXPECT_EQ(r.find_field("ve"), nullptr);
}

// A small segment with every component but the spatial one, nested table
// included.
std::vector<uint8_t> rich_segment() {
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.norms = false;
  const mapping::Mapping m = make_mapping(
      {FieldMapping::with_defaults("title", FieldKind::Text),
       FieldMapping::with_defaults("tag", FieldKind::Keyword),
       FieldMapping::with_defaults("n", FieldKind::Long), body,
       FieldMapping::with_defaults("items", FieldKind::Nested),
       FieldMapping::with_defaults("items.q", FieldKind::Double)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(5), m).value();
  // The loop runs on doc_count because each root at step d brings d % 3 children; every three
  // steps add 1 + 2 + 3 = 6 documents, so 12 steps give exactly 24.
  for (uint32_t d = 0; b.doc_count() < 24; ++d) {
    DocumentFields stores;
    const std::string tag = "t" + std::to_string(d % 3);
    stores.columns.push_back({FieldId(1), columnar::ColumnValue::keyword(tag).value()});
    // Odd roots get a second tag value, so the keyword column is multi-valued for them.
    if (d % 2) stores.columns.push_back({FieldId(1), columnar::ColumnValue::keyword("z").value()});
    stores.columns.push_back({FieldId(2), columnar::ColumnValue::i64(1000 + d * 7)});
    if (d % 3 == 0) stores.present.push_back(FieldId(3));
    b.add_document(std::vector<FieldTokens>{{FieldId(0), tokens({"a", "b", d % 2 ? "c" : "a"})},
                                            {FieldId(1), tokens({"t"})},
                                            {FieldId(3), tokens({"q", "r"})}},
                   "{\"doc\":" + std::to_string(d) + "}");
    b.mark_root();
    // doc_count() - 1 is the id of the root that was just added, since its children are added only
    // after it.
    b.add_stores(b.doc_count() - 1, std::move(stores));
    for (uint32_t c = 0; c < d % 3; ++c) {
      DocumentFields child;
      child.columns.push_back({FieldId(5), columnar::ColumnValue::f64(0.5 * c)});
      b.add_document({}, "{}");
      // Children attach to the nested field items (id 4), and each carries an items.q value (id 5)
      // of 0.5 * c.
      b.mark_child(FieldId(4));
      b.add_stores(b.doc_count() - 1, std::move(child));
    }
  }
  return builder::assemble_segment(std::move(b).into_parts().value()).value();
}

// The segment with every component's checksum recomputed, as a faulty
// writer would leave it: damage that the checksums cannot see, and that the
// decoders must still catch.
std::vector<uint8_t> rechecksummed(std::vector<uint8_t> bytes) {
  SegmentHeader h = SegmentHeader::from_bytes(bytes).value();
  std::vector<std::span<const uint8_t>> payloads;
  for (ComponentEntry& e : h.components) {
    // Offsets come from the header, which the damage loops leave intact, so the slice still
    // matches the table.
    const std::span<const uint8_t> payload = std::span<const uint8_t>(bytes).subspan(e.offset, e.length);
    // The block checksum table is left out of the payloads it covers, and is rebuilt below.
    if (e.kind != static_cast<uint8_t>(ComponentKind::BlockChecksums)) payloads.push_back(payload);
    e.checksum = format::payload_checksum(payload);
  }
  // In the writer's blocks, not in those the damaged table may name.
  uint64_t total = 0;
  for (std::span<const uint8_t> p : payloads) total += p.size();
  const std::vector<uint8_t> table =
      block_checksums::encode(payloads, block_checksums::block_for(total));
  for (ComponentEntry& e : h.components) {
    if (e.kind != static_cast<uint8_t>(ComponentKind::BlockChecksums)) continue;
    // The rebuilt table must be the same size as the old one so it can be copied over it in place.
    EXPECT_EQ(e.length, table.size());
    std::copy(table.begin(), table.end(), bytes.begin() + static_cast<std::ptrdiff_t>(e.offset));
    e.checksum = format::payload_checksum(table);
  }
  const std::vector<uint8_t> head = h.to_bytes().value();
  // Only checksums changed, so the encoded header should be the same size and can overwrite the
  // old one in place.
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// A flipped byte anywhere in a component is refused when that component is
// first read, naming it; the other components still read. Damage in the
// block checksum table fails every component, as nothing can be verified.
TEST(SegmentReader, DamagedComponentFailsItsChecksumOnFirstRead) {
  const std::vector<uint8_t> good = rich_segment();
  const SegmentHeader header = SegmentHeader::from_bytes(good).value();
  // If the builder's component layout changes, this count and the list in the comment must change
  // with it.
  ASSERT_EQ(header.components.size(), 5u);  // table, inverted, columnar, presence, store
  for (const ComponentEntry& damaged : header.components) {
    const std::string name = component_kind_name(damaged.kind);
    const bool table = damaged.kind == static_cast<uint8_t>(ComponentKind::BlockChecksums);
    // Each component is damaged at its first, middle and last byte.
    for (uint64_t at : {damaged.offset, damaged.offset + damaged.length / 2,
                        damaged.offset + damaged.length - 1}) {
      SCOPED_TRACE(name + " byte " + std::to_string(at));
      std::vector<uint8_t> bad = good;
      bad[at] ^= 0x10;
      // Open still succeeds because it checks the header and bounds, not payload checksums.
      const SegmentReader r = SegmentReader::open(std::move(bad)).value();  // header intact
      for (const ComponentEntry& e : header.components) {
        const auto loaded = r.component(static_cast<ComponentKind>(e.kind));
        // Damage to the block checksum table makes every component fail, not only the damaged one.
        if (e.kind != damaged.kind && !table) {
          EXPECT_TRUE(loaded.has_value()) << component_kind_name(e.kind);
          continue;
        }
        ASSERT_FALSE(loaded.has_value()) << component_kind_name(e.kind);
        EXPECT_EQ(loaded.error().kind(), ErrorKind::IndexCorrupted);
        // The message must name the segment id 5 and the damaged component, even when another
        // component's load is the one that fails.
        EXPECT_NE(loaded.error().message().find("segment 5 component " + name +
                                                " checksum mismatch"),
                  std::string::npos)
            << loaded.error().message();
        // Not kept: asking again reads and fails again.
        EXPECT_FALSE(r.component(static_cast<ComponentKind>(e.kind)).has_value());
      }
      // A full read must also fail, so no accessor gets around the failed load.
      EXPECT_FALSE(testing::read_everything(r).has_value());
    }
  }
}

// Threads of one search meet a segment's components at the same time: each
// component is read once, every thread sees the same bytes, and copies of
// the reader (another live set) share them.
TEST(SegmentReader, ConcurrentFirstUsesLoadEachComponentOnce) {
  const std::vector<uint8_t> good = rich_segment();
  const SegmentReader r = SegmentReader::open(good).value();
  // The copy is made before any component has loaded, so what loads later must be shared between
  // both objects.
  const SegmentReader copy = r;  // NOLINT: the copy is the point
  const std::vector<ComponentEntry> components = r.header().components;
  std::vector<std::vector<const uint8_t*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      const SegmentReader& reader = t % 2 ? copy : r;
      for (size_t i = 0; i < components.size(); ++i) {
        // Each thread starts at a different component, so the first uses of different components
        // race with each other.
        const ComponentEntry& e = components[(i + t) % components.size()];
        // The data pointer is recorded: equal pointers across threads show they all received the
        // same loaded buffer.
        seen[t].push_back(reader.component(static_cast<ComponentKind>(e.kind)).value()->data());
      }
      EXPECT_TRUE(testing::read_everything(reader).has_value());
    });
  }
  for (std::thread& t : threads) t.join();
  // Eight threads and two reader objects still produce one load per component, and both objects
  // report the same shared count.
  EXPECT_EQ(r.component_loads(), components.size());
  EXPECT_EQ(copy.component_loads(), components.size());
  for (size_t t = 1; t < seen.size(); ++t) {
    // Threads visit components in different orders, so the pointer lists are sorted before
    // comparing.
    std::vector<const uint8_t*> a = seen[0], b = seen[t];
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << t;
  }
}

// Damage behind valid checksums (a faulty writer), one byte at a time:
// opening and then reading everything through every accessor either
// succeeds or reports IndexCorrupted, and never crashes, hangs or trips a
// broken-invariant check.
TEST(SegmentReader, DamagedComponentsAreReportedNeverFollowed) {
  const std::vector<uint8_t> good = rich_segment();
  const SegmentHeader header = SegmentHeader::from_bytes(good).value();
  ASSERT_TRUE(testing::read_everything(SegmentReader::open(good).value()).has_value());

  const auto check = [](std::vector<uint8_t> bytes) {
    Result<SegmentReader> r = SegmentReader::open(std::move(bytes));
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
      return;
    }
    const Result<void> read = testing::read_everything(*r);
    if (!read.has_value()) {
      EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted);
      // Checksums were recomputed, so a failure here must come from a decoder, not from a checksum
      // mismatch.
      EXPECT_EQ(read.error().message().find("checksum"), std::string::npos);
    }
  };
  for (const ComponentEntry& e : header.components) {
    SCOPED_TRACE(component_kind_name(e.kind));
    for (uint64_t i = e.offset; i < e.offset + e.length; ++i) {
      // Each byte is damaged three ways: low bit, high bit, and every bit.
      for (uint8_t mask : std::initializer_list<uint8_t>{0x01, 0x80, 0xff}) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> bad = good;
        bad[i] ^= mask;
        // rechecksummed keeps the damage in place but makes every checksum, block table included,
        // agree with it.
        check(rechecksummed(std::move(bad)));
      }
    }
  }
  // Every cut, including the empty one, must be refused at open, since the header or its table
  // then points past the end.
  for (size_t n = 0; n < good.size(); ++n) {  // every truncation of the segment
    SCOPED_TRACE(n);
    const auto end = good.begin() + static_cast<std::ptrdiff_t>(n);
    EXPECT_FALSE(SegmentReader::open(std::vector<uint8_t>(good.begin(), end)));
  }
}

}  // namespace
}  // namespace kest::segment
