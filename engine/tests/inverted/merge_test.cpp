/*
 * Tests merge_inverted against a brute-force model. Random segments are kept as ordered maps of
 * field, term and document and written with the same writers a segment uses. Merging those bytes
 * under a deletion map must give exactly the bytes written directly for the renumbered survivors.
 * run_merge also drives the streaming form of the merge through an EntrySink and checks that the
 * reassembled pieces match. Further tests cover vanishing terms and fields, sources that
 * contradict the field mapping, and corrupted or truncated sources, which must give errors rather
 * than crash.
 */
#include "inverted/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inverted/block_max_postings.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/position_postings.h"
#include "inverted/term_dict.h"
#include "inverted/transducer/term_dict_builder.h"
#include "support/test_support.h"

namespace kest::inverted::merge {
namespace {

// A document's entry under one term: positions when the field is text, otherwise only a term
// frequency.
struct Posting {
  std::vector<uint32_t> positions;  // text fields
  uint32_t tf = 1;                  // other fields
};

// One segment's inverted data: per field, per term, per document.
struct ModelSegment {
  uint32_t doc_count = 0;
  // std::map keeps fields, terms and documents in ascending order, which is the order encode feeds
  // to the dictionary and list writers.
  std::map<uint16_t, std::map<std::string, std::map<DocId, Posting>>> terms;
  // Per field with norms: one byte per document (0 where it lacks the field).
  std::map<uint16_t, std::vector<uint8_t>> norms;
};

// Writes the component the way a segment of these documents holds it: the
// brute-force model of a merge is this writer applied to the survivors.
std::vector<uint8_t> encode(
    const ModelSegment& seg, const std::vector<MergeField>& fields,
    postings::PostingsFormat text_format = postings::PostingsFormat::SplitPositions) {
  InvertedComponentWriter out;
  // Fields whose map is empty are left out; random_segment leaves such empty maps for fields that
  // no document drew.
  for (const auto& [field, terms] : seg.terms) {
    if (terms.empty()) continue;
    // Field ids index the mapping directly, so every field in the model must be below
    // fields.size().
    const MergeField& rule = fields[field];
    term_dict::TermDictBuilder dict;
    std::vector<uint8_t> postings;
    postings::BlockMaxPostingListWriter block_max;
    postings::PositionPostingListWriter positions(text_format);
    for (const auto& [term, docs] : terms) {
      // A term's value is the postings size before its list is appended, which is the offset where
      // that list starts.
      dict.add(term, postings.size());
      for (const auto& [doc, p] : docs) {
        if (rule.text) {
          const auto norms = seg.norms.find(field);
          // Text lists carry each document's norm byte, or 1 when the field has no norms. When
          // rule.norms is set, the segment must hold this field's norms; random_segment stores
          // them whenever such a field has terms.
          positions.add(doc, p.positions, rule.norms ? norms->second[doc] : uint8_t{1});
        } else {
          block_max.add(doc, p.tf);
        }
      }
      if (rule.text) {
        positions.write_into(postings);
      } else {
        block_max.write_into(postings).value();
      }
    }
    std::optional<std::vector<uint8_t>> run;
    // The norms run covers every document of the segment, with 0 for documents that lack the
    // field.
    if (rule.norms) run = norms::FieldNormsWriter(FieldId(field), seg.norms.at(field)).finish();
    // run_span points into run, so run must stay alive until the add_field call below.
    std::optional<std::span<const uint8_t>> run_span;
    if (run) run_span = *run;
    const std::vector<uint8_t> dict_bytes = std::move(dict).finish();
    out.add_field(FieldId(field), dict_bytes, postings, run_span).value();
  }
  return std::move(out).finish();
}

// Numbers the surviving documents consecutively across segments, in segment order, and returns one
// map per segment with deleted documents left unmapped; live receives the survivor count. Segments
// past the end of deleted keep every document. For example, segments of 2 and 1 documents with
// {{true, false}, {false}} give the maps {none, 0} and {1}, with live = 2.
std::vector<DocMap> maps_for(const std::vector<ModelSegment>& segs,
                             const std::vector<std::vector<bool>>& deleted, uint32_t& live) {
  std::vector<DocMap> maps;
  live = 0;
  for (size_t s = 0; s < segs.size(); ++s) {
    DocMap map(segs[s].doc_count);
    for (DocId d = 0; d < map.size(); ++d) {
      if (s >= deleted.size() || !deleted[s][d]) map[d] = live++;
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

// Builds the model of the merged segment: each surviving posting moves to its new id, so terms and
// fields whose documents were all deleted never get an entry. Norms start as zeros for every live
// document of each norms field and are overwritten only from sources that have terms in that
// field.
ModelSegment survivors(const std::vector<ModelSegment>& segs, const std::vector<DocMap>& maps,
                       uint32_t live, const std::vector<MergeField>& fields) {
  ModelSegment merged;
  merged.doc_count = live;
  for (uint16_t f = 0; f < fields.size(); ++f) {
    if (fields[f].norms) merged.norms[f].assign(live, 0);
  }
  for (size_t s = 0; s < segs.size(); ++s) {
    for (const auto& [field, terms] : segs[s].terms) {
      for (const auto& [term, docs] : terms) {
        for (const auto& [doc, p] : docs) {
          if (maps[s][doc]) merged.terms[field][term][*maps[s][doc]] = p;
        }
      }
      // random_segment stores no norms for a field with an empty map, so the documents of such a
      // source keep the zero.
      if (!fields[field].norms || terms.empty()) continue;
      for (DocId d = 0; d < segs[s].doc_count; ++d) {
        if (maps[s][d]) merged.norms[field][*maps[s][d]] = segs[s].norms.at(field)[d];
      }
    }
  }
  return merged;
}

// Sources written with text lists in the given formats, one per source in
// turn (the newest layout when none is given).
Result<std::vector<uint8_t>> run_merge(const std::vector<ModelSegment>& segs,
                                       const std::vector<DocMap>& maps,
                                       const std::vector<MergeField>& fields,
                                       std::vector<postings::PostingsFormat> formats = {}) {
  // Source s is written in formats[s % formats.size()], so a list of two formats alternates the
  // layout from source to source.
  if (formats.empty()) formats.push_back(postings::PostingsFormat::SplitPositions);
  std::vector<std::vector<uint8_t>> bytes;
  for (size_t s = 0; s < segs.size(); ++s) {
    bytes.push_back(encode(segs[s], fields, formats[s % formats.size()]));
  }
  std::vector<MergeSource> sources;
  for (size_t s = 0; s < segs.size(); ++s) sources.push_back({SegmentId(s + 1), bytes[s]});
  // whole is the merge into one vector; the loop below repeats the merge through a sink and
  // compares the two results.
  Result<std::vector<uint8_t>> whole = merge_inverted(sources, maps, fields);
  // Handed over field by field, the component is the same bytes: the field
  // count, then the entries in the order they went. Marks are kept as
  // pieces of their own, filled in place; the lists are handed over after
  // every term, or each field's whole.
  for (const size_t hold : {size_t{1}, size_t{1} << 20}) {
    std::vector<std::vector<uint8_t>> pieces(1);
    const InvertedComponentWriter::EntrySink sink{
        [&pieces](std::span<const uint8_t> bytes) {
          pieces.back().insert(pieces.back().end(), bytes.begin(), bytes.end());
          return Result<void>(ok());
        },
        [&pieces] {
          // Reserving a mark adds two pieces: an empty slot for the mark, whose index is returned,
          // and a fresh piece that later bytes go into. Once the mark is filled, its bytes sit
          // between what came before it and what came after.
          pieces.emplace_back();
          pieces.emplace_back();
          return pieces.size() - 2;
        },
        [&pieces](size_t mark, std::vector<uint8_t> bytes) { pieces[mark] = std::move(bytes); },
        hold};
    // The returned bytes come first and the pieces follow them in order. The plain and sink forms
    // must succeed or fail alike.
    Result<std::vector<uint8_t>> head = merge_inverted(sources, maps, fields, sink);
    EXPECT_EQ(head.has_value(), whole.has_value());
    if (head && whole) {
      for (const std::vector<uint8_t>& piece : pieces) {
        head->insert(head->end(), piece.begin(), piece.end());
      }
      EXPECT_TRUE(*head == *whole) << hold;
    }
  }
  return whole;
}

// The words include ones that are prefixes of one another and multi-byte UTF-8 terms.
const char* const kWords[] = {"a",    "ab",  "abc", "b",       "kest", "kestrel", "z",
                              "été",  "日本", "x1",  "x10",     "x2",   "y",       "\x7f",
                              "zz"};

ModelSegment random_segment(std::mt19937_64& rng, const std::vector<MergeField>& fields) {
  ModelSegment seg;
  // From 0 to 399 documents, so empty segments occur.
  seg.doc_count = static_cast<uint32_t>(rng() % 400);
  for (uint16_t f = 0; f < fields.size(); ++f) {
    if (rng() % 4 == 0) continue;  // the field is missing from this segment
    // fill is the percentage of documents that get the field, from 0 to 99.
    const uint32_t fill = static_cast<uint32_t>(rng() % 100);
    std::vector<uint8_t> norms(seg.doc_count, 0);
    auto& terms = seg.terms[f];
    for (DocId d = 0; d < seg.doc_count; ++d) {
      if (rng() % 100 >= fill) continue;
      const size_t count = 1 + rng() % 3;
      uint32_t length = 0;
      for (size_t k = 0; k < count; ++k) {
        // A few common terms (lists above 128 documents, with block tables)
        // and a long tail.
        const std::string term = rng() % 2 == 0 ? kWords[rng() % 3]
                                                : kWords[rng() % 15] + std::to_string(rng() % 30);
        // Drawing a term twice for one document reuses its posting: positions accumulate and are
        // re-sorted, and the last tf wins.
        Posting& p = terms[term][d];
        if (fields[f].text) {
          const size_t add = 1 + rng() % 3;
          for (size_t i = 0; i < add; ++i) {
            p.positions.push_back(static_cast<uint32_t>(rng() % 500));
          }
          std::sort(p.positions.begin(), p.positions.end());
          length += static_cast<uint32_t>(add);
        } else {
          p.tf = 1 + static_cast<uint32_t>(rng() % 4);
          length += 1;
        }
      }
      // A document that gets the field has a length of at least 1, and encode_norm(1) is 1 and
      // never decreases, so its norm byte is nonzero. Documents without the field keep 0.
      norms[d] = norms::encode_norm(length * static_cast<uint32_t>(1 + rng() % 40));
    }
    // Norms are stored only for a field with terms, which is what encode and survivors rely on.
    if (fields[f].norms && !terms.empty()) seg.norms[f] = std::move(norms);
  }
  return seg;
}

TEST(InvertedMerge, EqualsADirectBuildOfTheSurvivors) {
  using postings::PostingsFormat;
  // Sources with inline positions (written by older versions), alone or
  // beside newer ones, merge into the layout with positions apart.
  const std::vector<std::vector<PostingsFormat>> source_formats = {
      {PostingsFormat::SplitPositions},
      {PostingsFormat::Positions},
      {PostingsFormat::Positions, PostingsFormat::SplitPositions}};
  for (uint64_t seed : kest::testing::test_seeds(50)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<MergeField> fields;
    // Five fields, each text at even odds. Text fields get norms two times in three, other fields
    // one time in five.
    for (size_t f = 0; f < 5; ++f) {
      const bool text = rng() % 2 == 0;
      fields.push_back({text, text ? rng() % 3 != 0 : rng() % 5 == 0, "f"});
    }
    std::vector<ModelSegment> segs;
    std::vector<std::vector<bool>> deleted;
    for (size_t s = 0; s < 3; ++s) {
      segs.push_back(random_segment(rng, fields));
      const uint64_t mode = rng() % 4;  // none, few, many, all
      std::vector<bool> gone(segs.back().doc_count);
      for (size_t d = 0; d < gone.size(); ++d) {
        gone[d] = mode == 3 || (mode == 1 && rng() % 10 == 0) || (mode == 2 && rng() % 2 == 0);
      }
      deleted.push_back(std::move(gone));
    }
    uint32_t live = 0;
    const std::vector<DocMap> maps = maps_for(segs, deleted, live);
    // The expected bytes are always written in the split layout, so a merge of sources in the
    // inline-positions layout must still produce the split layout.
    const std::vector<uint8_t> expected = encode(survivors(segs, maps, live, fields), fields);
    for (const std::vector<PostingsFormat>& formats : source_formats) {
      Result<std::vector<uint8_t>> merged = run_merge(segs, maps, fields, formats);
      ASSERT_TRUE(merged) << merged.error().debug();
      EXPECT_EQ(*merged, expected);
    }
  }
}

TEST(InvertedMerge, TermsAndFieldsWithoutSurvivorsVanish) {
  const std::vector<MergeField> fields = {{true, true, "body"}, {false, false, "tag"}};
  ModelSegment a;
  a.doc_count = 2;
  a.terms[0]["gone"][0].positions = {0};
  a.terms[0]["kept"][1].positions = {0, 3};
  a.norms[0] = {1, 2};
  a.terms[1]["only"][0].tf = 1;
  ModelSegment b;
  b.doc_count = 1;
  b.terms[1]["late"][0].tf = 2;
  uint32_t live = 0;
  // Document 0 of a is deleted, so a's document 1 becomes 0 and b's document 0 becomes 1. "gone"
  // and "only" lose their only document.
  std::vector<DocMap> maps = maps_for({a, b}, {{true, false}, {false}}, live);
  const std::vector<uint8_t> merged = run_merge({a, b}, maps, fields).value();
  const std::vector<InvertedField> entries = decode_inverted_component(merged).value();
  ASSERT_EQ(entries.size(), 2u);
  const term_dict::TermDict body = term_dict::TermDict::open(entries[0].dictionary).value();
  EXPECT_EQ(body.key_count(), 1u);
  EXPECT_FALSE(body.get("gone").value().has_value());
  // Field 1 keeps "late" only; the merged norms of field 0 give 0 to the
  // document of the source that lacked the field.
  EXPECT_EQ(term_dict::TermDict::open(entries[1].dictionary).value().key_count(), 1u);
  EXPECT_EQ(norms::FieldNormsReader::open(*entries[0].norms).value().bytes().size(), 2u);
  EXPECT_EQ(norms::FieldNormsReader::open(*entries[0].norms).value().norm(1), 0);

  // With every document deleted no field survives, and the component is zero bytes.
  maps = maps_for({a, b}, {{true, true}, {true}}, live);
  EXPECT_TRUE(run_merge({a, b}, maps, fields).value().empty());
}

// source_fields decides how encode writes the source, and merged_fields is what merge_inverted is
// told. message is the whole expected error text.
struct FailureCase {
  const char* name;
  std::vector<MergeField> source_fields;  // how the sources were written
  std::vector<MergeField> merged_fields;  // the mapping of the merge
  std::string term;
  const char* message;
};

TEST(InvertedMerge, RefusesSourcesThatContradictTheMapping) {
  const std::vector<MergeField> text_norms = {{true, true, "body"}};
  const std::vector<MergeField> text_plain = {{true, false, "body"}};
  const FailureCase cases[] = {
      {"field_beyond_the_mapping", text_norms, {}, "t",
       "source segments index field 0 but the mapping has only 0 fields"},
      {"norms_missing", text_plain, text_norms, "t",
       "segment SegmentId(1) field 0 (body) is mapped with norms but its entry has none"},
      {"norms_unexpected", text_norms, text_plain, "t",
       "segment SegmentId(1) field 0 (body) is mapped without norms but its entry carries them"},
      {"term_not_utf8", text_norms, text_norms, "a\xff",
       "invalid UTF-8 in term dictionary"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSegment seg;
    seg.doc_count = 1;
    seg.terms[0][c.term][0].positions = {0};
    // Norms are set in every case but are written only when source_fields asks for them.
    seg.norms[0] = {1};
    const std::vector<uint8_t> bytes = encode(seg, c.source_fields);
    const MergeSource source{SegmentId(1), bytes};
    // The single document keeps id 0.
    const std::vector<DocMap> maps = {{0}};
    Result<std::vector<uint8_t>> merged = merge_inverted({&source, 1}, maps, c.merged_fields);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(merged.error().message(), c.message);
  }
}

TEST(InvertedMerge, DamagedSourcesGiveErrorsNeverCrashes) {
  std::mt19937_64 rng(11);
  const std::vector<MergeField> fields = {{true, true, "a"}, {false, false, "b"}};
  // The loop below repeats until both fields have a key in the model's term map, though a key can
  // still hold no terms.
  ModelSegment seg;
  while (seg.terms.size() < 2) seg = random_segment(rng, fields);
  const std::vector<uint8_t> good = encode(seg, fields);
  DocMap map(seg.doc_count);
  DocId next = 0;
  for (DocId d = 0; d < map.size(); ++d) {
    // Every third document, starting from 1, is deleted, so the merge also has to renumber.
    if (d % 3 != 1) map[d] = next++;
  }
  const std::vector<DocMap> maps = {map};
  const auto check = [&](std::span<const uint8_t> bytes) {
    const MergeSource source{SegmentId(1), bytes};
    Result<std::vector<uint8_t>> merged = merge_inverted({&source, 1}, maps, fields);
    // A damaged source may still merge; only a failure has to be of one of these two kinds.
    if (!merged) {
      EXPECT_TRUE(merged.error().kind() == ErrorKind::IndexCorrupted ||
                  merged.error().kind() == ErrorKind::InvalidValue)
          << merged.error().debug();
    }
  };
  // Every byte of the first 128 is tried, then the step grows by one for each 128 bytes of offset.
  // Each offset is checked with its top bit flipped, then with the whole byte inverted (0x80 then
  // 0x7f), and as a truncation to that many bytes.
  for (size_t i = 0; i < good.size(); i += 1 + i / 128) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x80;
    check(bad);
    bad[i] ^= 0x7f;
    check(bad);
    check(std::span<const uint8_t>(good).first(i));
  }
}

}  // namespace
}  // namespace kest::inverted::merge
