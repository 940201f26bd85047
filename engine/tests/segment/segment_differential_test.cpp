// A segment of some 5,000 documents built from generated document fields,
// written to an index file, committed, and read back in another process,
// against a model that keeps every posting, norm, value, source, presence
// record and nested owner as plain containers.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "inverted/norms.h"
#include "inverted/postings_cursor.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using columnar::ColumnValue;
using field_value::DocumentFields;
using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::PostingEntry;

// Ids are the positions of the fields in differential_mapping's list. verify relies on this when
// it checks that reader field i carries id i and the mapping's i-th name.
constexpr FieldId kId(0), kTitle(1), kBody(2), kTag(3), kCount(4), kPrice(5), kFlag(6),
    kCode(7), kItems(8), kItemName(9), kItemQty(10);
// This is only a lower bound. The loop checks the count before each root, and a root brings up to
// three children, so a segment ends with 5000 to 5003 documents.
constexpr uint32_t kTargetDocs = 5000;
constexpr SegmentId kSegment(42);

mapping::Mapping differential_mapping() {
  // Title keeps norms and body drops them, so in the model only title and items.name carry norms.
  // Body and code are the fields given explicit presence records. Code must show no column: the
  // generator gives it no values, and its doc values are off.
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.norms = false;
  FieldMapping code = FieldMapping::with_defaults("code", FieldKind::Keyword);
  code.doc_values = false;
  return testing::make_mapping({FieldMapping::with_defaults("_id", FieldKind::Keyword),
                                FieldMapping::with_defaults("title", FieldKind::Text), body,
                                FieldMapping::with_defaults("tag", FieldKind::Keyword),
                                FieldMapping::with_defaults("count", FieldKind::Long),
                                FieldMapping::with_defaults("price", FieldKind::Double),
                                FieldMapping::with_defaults("flag", FieldKind::Boolean), code,
                                FieldMapping::with_defaults("items", FieldKind::Nested),
                                FieldMapping::with_defaults("items.name", FieldKind::Text),
                                FieldMapping::with_defaults("items.qty", FieldKind::Long)});
}

// Expected contents, keyed by raw field id. std::map keeps postings sorted by field and then by
// term bytes, which is the order verify demands from indexed_field_ids and from each term walk.
// Each norms vector holds one byte per document. A column's per-document vectors stop at the last
// document that has a value. present lists ids in ascending order without repeats. owners holds 0
// for a root and 1 for a child under items.
struct Model {
  std::map<std::pair<uint16_t, std::string>, std::vector<PostingEntry>> postings;
  std::map<uint16_t, std::vector<uint8_t>> norms;  // norms fields only
  std::map<uint16_t, std::vector<std::vector<std::string>>> columns;
  std::map<uint16_t, std::vector<DocId>> present;
  std::vector<std::string> sources;
  std::vector<uint16_t> owners;
};

// The kind prefix keeps values of different kinds from ever comparing equal. %.17g prints enough
// digits to tell any two distinct doubles apart, so the comparison is as exact as one made on the
// doubles themselves.
std::string render(const ColumnValue& v) {
  switch (v.kind()) {
    case columnar::ValueKind::I64:
      return "i:" + std::to_string(v.i64_value());
    case columnar::ValueKind::F64: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "f:%.17g", v.f64_value());
      return buf;
    }
    case columnar::ValueKind::Keyword:
      return "k:" + v.keyword_text();
    case columnar::ValueKind::Bool:
      return std::string("b:") + (v.bool_value() ? "1" : "0");
  }
  return "";
}

// Generates documents, feeds them to the builder and records them in the
// model as the builder should store them.
class Generator {
 public:
  Generator(uint64_t seed, Model& model, SegmentBuilder& builder)
      : rng_(seed), model_(model), builder_(builder) {
    for (int i = 0; i < 300; ++i) vocabulary_.push_back("w" + std::to_string(i));
    // The 20 words with non-ASCII bytes come last, so the cubed draw in text picks them least
    // often.
    for (int i = 0; i < 20; ++i) vocabulary_.push_back("\xc3\xa9t\xc3\xa9" + std::to_string(i));
  }

  // Adds root document n and then its children. _id is both a single indexed token and a keyword
  // column, and count is always set. Every other field is left out of some documents, so presence,
  // norms and columns all meet gaps. Title gets no presence record because verify expects its
  // presence to be found through norms.
  void add_root(uint32_t n) {
    std::vector<FieldTokens> toks;
    DocumentFields fields;
    const std::string id = "doc-" + std::to_string(n);
    toks.push_back({kId, testing::tokens({id.c_str()})});
    fields.columns.push_back({kId, ColumnValue::keyword(id).value()});
    if (chance(0.9)) toks.push_back({kTitle, text(12)});
    if (chance(0.7)) {
      toks.push_back({kBody, text(20)});
      fields.present.push_back(kBody);
    }
    // Zero to three tags are drawn from 25. A tag drawn twice gives one posting with frequency 2
    // and, in the model, one column value.
    const size_t tags = pick(4);
    if (tags > 0) {
      std::vector<analysis::Token> tag_tokens;
      for (uint32_t i = 0; i < tags; ++i) {
        const std::string tag = "tag" + std::to_string(pick(25));
        tag_tokens.push_back({tag, 0, 0, i});
        fields.columns.push_back({kTag, ColumnValue::keyword(tag).value()});
      }
      toks.push_back({kTag, std::move(tag_tokens)});
    }
    const int64_t count =
        chance(0.05) ? static_cast<int64_t>(rng_()) : int64_t(pick(2000001)) - 1000000;
    fields.columns.push_back({kCount, ColumnValue::i64(count)});
    if (chance(0.7)) {
      fields.columns.push_back({kPrice, ColumnValue::f64(static_cast<double>(pick(100000)) / 7.0)});
    }
    if (chance(0.5)) fields.columns.push_back({kFlag, ColumnValue::boolean(chance(0.5))});
    if (chance(0.2)) {
      toks.push_back({kCode, testing::tokens({("c" + std::to_string(pick(50))).c_str()})});
      fields.present.push_back(kCode);
      fields.present.push_back(kCode);  // repeats are recorded once
    }
    std::string source = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    source.append(pick(500), static_cast<char>('a' + n % 26));
    source += "\"}";
    add(toks, source, std::move(fields), std::nullopt);
    // Children come right after their root, which is the block layout that verify checks through
    // block_of.
    for (size_t c = pick(4); c > 0; --c) add_child();
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Up to max_tokens words, frequent ones far more often, with occasional
  // position gaps as between the values of an array.
  std::vector<analysis::Token> text(size_t max_tokens) {
    std::vector<analysis::Token> out;
    uint32_t position = 0;
    for (size_t i = 0, n = 1 + pick(max_tokens); i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // Cubing a uniform draw skews picks toward the start of the vocabulary. For example, u = 0.5
      // gives index 0.125 * 320 = 40, so half of all tokens fall among the first 40 words. u stays
      // below 1, so the index stays below the vocabulary size.
      const size_t word =
          static_cast<size_t>(std::pow(u, 3) * static_cast<double>(vocabulary_.size()));
      out.push_back({vocabulary_[word], 0, 0, position});
      position += chance(0.1) ? 100u : 1u;
    }
    return out;
  }

  void add_child() {
    std::vector<FieldTokens> toks;
    DocumentFields fields;
    toks.push_back({kItemName, text(4)});
    if (chance(0.8)) fields.columns.push_back({kItemQty, ColumnValue::i64(int64_t(pick(50)))});
    add(toks, "{}", std::move(fields), kItems);
  }

  void add(const std::vector<FieldTokens>& toks, const std::string& source, DocumentFields fields,
           std::optional<FieldId> nested) {
    const DocId d = builder_.doc_count();
    builder_.add_document(toks, source);
    if (nested) {
      builder_.mark_child(*nested);
    } else {
      builder_.mark_root();
    }
    // record reads fields before add_stores takes it by move, so these two calls must stay in this
    // order.
    record(d, toks, source, fields, nested);
    builder_.add_stores(d, std::move(fields));
  }

  // Documents arrive with ascending ids, so each posting list, presence list and column vector
  // only grows at its end.
  void record(DocId d, const std::vector<FieldTokens>& toks, const std::string& source,
              const DocumentFields& fields, std::optional<FieldId> nested) {
    model_.sources.push_back(source);
    model_.owners.push_back(nested ? 1 : 0);
    // Each norms field first gets a 0 byte for this document. The byte is overwritten below only
    // when the document has tokens in that field.
    for (auto& [field, norms] : model_.norms) norms.push_back(0);
    for (const FieldTokens& entry : toks) {
      std::map<std::string, std::vector<uint32_t>> by_term;
      for (const analysis::Token& t : entry.tokens) by_term[t.text].push_back(t.position);
      for (auto& [term, positions] : by_term) {
        std::vector<PostingEntry>& list = model_.postings[{entry.field.value, term}];
        // Only the text fields keep positions. Keyword postings for _id, tag and code are expected
        // with frequencies but with empty position lists.
        const bool text_field = entry.field == kTitle || entry.field == kBody ||
                                entry.field == kItemName;
        list.push_back(PostingEntry{d, static_cast<uint32_t>(positions.size()),
                                    text_field ? positions : std::vector<uint32_t>{}});
      }
      if (auto it = model_.norms.find(entry.field.value); it != model_.norms.end()) {
        // The norm encodes the field's token count with duplicates included, not its count of
        // distinct terms.
        it->second.back() =
            inverted::norms::encode_norm(static_cast<uint32_t>(entry.tokens.size()));
      }
    }
    for (const field_value::FieldColumnValue& c : fields.columns) {
      auto& per_doc = model_.columns[c.field.value];
      // Grows the vector to cover d and leaves documents without values as empty entries. It never
      // shrinks, because d only grows.
      per_doc.resize(d + 1);
      // A keyword repeated within a document is stored once; other values
      // are all kept.
      const std::string value = render(c.value);
      std::vector<std::string>& values = per_doc[d];
      if (c.value.kind() == columnar::ValueKind::Keyword &&
          std::find(values.begin(), values.end(), value) != values.end()) {
        continue;
      }
      values.push_back(value);
    }
    for (FieldId f : fields.present) {
      std::vector<DocId>& docs = model_.present[f.value];
      // Repeats within one document arrive together, so comparing with the last entry is enough to
      // keep each id only once.
      if (docs.empty() || docs.back() != d) docs.push_back(d);
    }
  }

  std::mt19937_64 rng_;
  Model& model_;
  SegmentBuilder& builder_;
  std::vector<std::string> vocabulary_;
};

// Everything the reader hands out against the model; failures are reported
// through gtest in whatever process runs it.
void verify(const SegmentReader& r, const Model& m, const mapping::Mapping& mapping) {
  ASSERT_EQ(r.segment_id(), kSegment);
  ASSERT_EQ(r.doc_count(), m.sources.size());
  ASSERT_EQ(r.fields().size(), mapping.field_count());
  for (size_t i = 0; i < mapping.field_count(); ++i) {
    EXPECT_EQ(r.fields()[i].name, mapping.fields()[i].name);
    EXPECT_EQ(r.fields()[i].id.value, i);
  }

  // Postings: each field's terms in dictionary order, each term's list
  // through both cursors.
  std::map<uint16_t, std::vector<std::string>> terms_by_field;
  // Taking terms in the model's order puts each field's terms in byte order and the indexed fields
  // in ascending id order. Fields with no tokens, such as count or items, must have no field
  // index.
  for (const auto& [key, list] : m.postings) terms_by_field[key.first].push_back(key.second);
  std::vector<FieldId> indexed;
  for (const auto& [field, terms] : terms_by_field) indexed.push_back(FieldId(field));
  EXPECT_EQ(r.indexed_field_ids().value(), indexed);
  for (const auto& [field, terms] : terms_by_field) {
    SCOPED_TRACE(field);
    const std::optional<FieldIndex> index = r.field_index(FieldId(field)).value();
    ASSERT_TRUE(index);
    inverted::term_dict::TermWalk walk = index->term_dict.walk();
    std::vector<std::string> walked;
    while (walk.next().value()) walked.emplace_back(as_chars(walk.term()));
    EXPECT_EQ(walked, terms);
    const auto norms = m.norms.find(field);
    // Norms must exist exactly for title and items.name. They must hold one byte for every
    // document, children included.
    ASSERT_EQ(index->norms.has_value(), norms != m.norms.end());
    if (index->norms) {
      EXPECT_EQ(std::vector<uint8_t>(index->norms->bytes().begin(), index->norms->bytes().end()),
                norms->second);
    }
  }
  for (const auto& [key, expected] : m.postings) {
    SCOPED_TRACE(key.second);
    const FieldId field(key.first);
    const TermState state = r.term_state(field, key.second).value().value();
    EXPECT_EQ(state.doc_freq, expected.size());
    EXPECT_EQ(testing::read_postings(r, field, key.second).value(), expected);
    inverted::postings::PostingCursor cursor =
        inverted::postings::PostingCursor::open(r.postings_bytes(state).value().value());
    DocId doc = 0;
    uint32_t tf = 0;
    std::vector<uint32_t> positions;
    for (const PostingEntry& e : expected) {
      ASSERT_TRUE(cursor.read(doc, tf));
      ASSERT_EQ(doc, e.doc);
      EXPECT_EQ(tf, e.freq);
      // Keyword postings carry no positions, so positions are read only when the cursor reports
      // them.
      if (cursor.has_positions()) {
        ASSERT_TRUE(cursor.positions(tf).read_into(positions));
        EXPECT_EQ(positions, e.positions);
      }
    }
    // The cursor must end right after the expected entries without flagging damage.
    EXPECT_FALSE(cursor.read(doc, tf));
    EXPECT_FALSE(cursor.corrupted());
  }

  // Columns: each document's values (multi-valued columns hold a document's
  // values in their own order, so both sides are sorted).
  for (size_t f = 0; f < mapping.field_count(); ++f) {
    SCOPED_TRACE(mapping.fields()[f].name);
    const std::optional<columnar::ColumnReader> column = r.column(FieldId(uint16_t(f))).value();
    const auto expected = m.columns.find(static_cast<uint16_t>(f));
    ASSERT_EQ(column.has_value(), expected != m.columns.end());
    if (!column) continue;
    for (DocId d = 0; d < r.doc_count(); ++d) {
      // Documents past the end of the model's vector had no values and must read as empty.
      std::vector<std::string> want =
          d < expected->second.size() ? expected->second[d] : std::vector<std::string>{};
      std::vector<std::string> got = testing::column_values(*column, d);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "document " << d;
    }
  }

  store::DocStoreReader docs = r.doc_store().value();
  ASSERT_EQ(docs.doc_count(), m.sources.size());
  for (DocId d = 0; d < docs.doc_count(); ++d) ASSERT_EQ(docs.get(d).value(), m.sources[d]);

  // Only body and code have presence records. For them, detection must choose explicit presence,
  // and the detected count must equal the length of the model's list.
  for (const auto& [field, expected] : m.present) {
    std::vector<DocId> got;
    r.presence_view(FieldId(field)).value()->for_each_present(
        [&](DocId d, uint32_t) { got.push_back(d); });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.detect_presence_source(FieldId(field)).value(), PresenceSource::ExplicitPresence);
    EXPECT_EQ(r.present_count(FieldId(field), PresenceSource::Detect).value(), expected.size());
  }
  // Title, which has norms but no presence records, and count, which has a column, cover the other
  // two detection outcomes.
  EXPECT_EQ(r.detect_presence_source(kTitle).value(), PresenceSource::Norms);
  EXPECT_EQ(r.detect_presence_source(kCount).value(), PresenceSource::Column);

  const std::shared_ptr<const NestedPaths>& nested = r.nested_paths();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(std::vector<uint16_t>(nested->owners().begin(), nested->owners().end()), m.owners);
  EXPECT_EQ(nested->nested_fields()[0], kItems);
  // A block runs from the nearest root at or before a document up to the next root. With owners 0
  // 1 1 0, documents 0 to 2 get {0, 3}, and document 3 gets {3, 4} if it is last. The first
  // document is always a root, so root is set before it is used.
  DocId root = 0;
  for (DocId d = 0; d < m.owners.size(); ++d) {
    if (m.owners[d] == 0) root = d;
    DocId end = root + 1;
    while (end < m.owners.size() && m.owners[end] != 0) ++end;
    ASSERT_EQ(nested->block_of(d), (DocRange{root, end})) << "document " << d;
  }
}

TEST(SegmentDifferential, CommittedSegmentReadsBackInAnotherProcess) {
  for (uint64_t seed : kest::testing::test_seeds(2)) {
    SCOPED_TRACE(seed);
    const mapping::Mapping mapping = differential_mapping();
    Model model;
    // These entries are made before any document so that record adds a byte for every document
    // from the first one onward.
    model.norms[kTitle.value] = {};
    model.norms[kItemName.value] = {};
    SegmentBuilder builder = SegmentBuilder::create(kSegment, mapping).value();
    Generator gen(seed, model, builder);
    for (uint32_t n = 0; builder.doc_count() < kTargetDocs; ++n) gen.add_root(n);
    // Small checksum blocks: the reads from the file go block by block.
    const std::vector<uint8_t> bytes =
        builder::assemble_segment(std::move(builder).into_parts().value(), 256).value();

    kest::testing::TempDir dir;
    const std::string path = dir.file("index.kest");
    {
      auto storage = storage::SingleFileDirectory::create(path).value();
      ASSERT_TRUE(storage->write_segment(kSegment, bytes).has_value());
      ASSERT_TRUE(storage->commit().has_value());
    }
    // Flushing stdio before fork keeps buffered output from being written out by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the file links the two processes: the child reopens it, and
      // reads each component from it on first use.
      auto storage = storage::SingleFileDirectory::open(path);
      // Distinct exit codes show which opening step failed: 3 for the file, 4 for the segment, 5
      // for the reader.
      if (!storage) _exit(3);
      Result<std::shared_ptr<const storage::StoredBlob>> blob = (*storage)->open_segment(kSegment);
      if (!blob) _exit(4);
      Result<SegmentReader> reader = SegmentReader::open(std::move(*blob));
      if (!reader) _exit(5);
      verify(*reader, model, mapping);
      std::fflush(nullptr);
      // _exit skips stdio flushing, which is why output is flushed by hand just above. The exit
      // code carries whether any gtest check failed in the child.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
  }
}

}  // namespace
}  // namespace kest::segment
