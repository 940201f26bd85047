// Components read as documents and fields need them: a lookup column reads
// the blocks of the documents asked for, the document store the blocks of
// the documents read, norms the blocks of the field handed out. Each read
// agrees with a whole read of the same segment, and damage is the error of
// exactly the reads that touch it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "columnar/columnar_reader.h"
#include "inverted/inverted_component.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using field_value::DocumentFields;
using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::column_values;
using testing::make_mapping;
using testing::tokens;

constexpr uint32_t kBlock = 64;
constexpr uint32_t kDocs = 3000;
const FieldId kBody(0);
const FieldId kTitle(1);
const FieldId kKey(2);

// body and title text, a keyword column of distinct values (as ids are) and
// sources long enough to fill several store blocks.
SegmentParts make_parts() {
  const mapping::Mapping m =
      make_mapping({FieldMapping::with_defaults("body", FieldKind::Text),
                    FieldMapping::with_defaults("title", FieldKind::Text),
                    FieldMapping::with_defaults("key", FieldKind::Keyword)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(6), m).value();
  for (uint32_t d = 0; d < kDocs; ++d) {
    const std::string key = "doc-" + std::to_string(d * 7919 % 100003);
    std::vector<FieldTokens> toks{{kBody, tokens({"w", d % 2 ? "odd" : "even"})},
                                  {kKey, tokens({key.c_str()})}};
    if (d % 3 == 0) toks.push_back({kTitle, tokens({"t"})});
    DocumentFields stores;
    stores.columns.push_back({kKey, columnar::ColumnValue::keyword(key).value()});
    b.add_document(toks, "{\"key\":\"" + key + "\",\"pad\":\"" + std::string(d % 50, 'x') + "\"}");
    b.mark_root();
    b.add_stores(d, std::move(stores));
  }
  return std::move(b).into_parts().value();
}

const std::vector<uint8_t>& segment_bytes() {
  static const std::vector<uint8_t> bytes = builder::assemble_segment(make_parts(), kBlock).value();
  return bytes;
}

// Segment offsets of a component's bytes.
struct Span {
  uint64_t offset = 0;
  uint64_t length = 0;
};

Span component_span(const SegmentHeader& h, ComponentKind kind) {
  const ComponentEntry* e = h.find_component(kind);
  return {e->offset, e->length};
}

// How a document's key is read: through check_doc and the accessors any
// field read uses, or as a hit's id is, through check_dense_ordinal and
// dense_ordinal.
enum class KeyRead { Doc, Id };

// What a lookup reader asks its check for before reading document d.
Result<void> check_key(const auto& reader, const columnar::ColumnReader& column, DocId d,
                       KeyRead how) {
  return how == KeyRead::Doc ? reader.check_doc(column, d) : reader.check_dense_ordinal(column, d);
}

// The component blocks the key column's lookup of each document asks for,
// recorded through the columnar reader's check over the intact component,
// and those its directory and opening ask for.
struct KeyBlocks {
  std::set<uint64_t> opening;
  std::vector<std::set<uint64_t>> docs;
};

KeyBlocks key_blocks(const SegmentReader& r, KeyRead how) {
  KeyBlocks out;
  std::set<uint64_t>* into = &out.opening;
  const std::span<const uint8_t> component = r.component(ComponentKind::Columnar).value().value();
  const auto record = [&into](uint64_t offset, uint64_t length) -> Result<void> {
    for (uint64_t b = offset / kBlock; length > 0 && b <= (offset + length - 1) / kBlock; ++b) {
      into->insert(b);
    }
    return ok();
  };
  const columnar::ColumnarReader dir = columnar::ColumnarReader::open(component, record).value();
  const columnar::ColumnReader column = dir.lookup_column(kKey).value().value();
  for (DocId d = 0; d < kDocs; ++d) {
    into = &out.docs.emplace_back();
    EXPECT_TRUE(check_key(dir, column, d, how).has_value());
  }
  return out;
}

// The key of a document through a lookup column, read either way.
Result<std::vector<std::string>> lookup_key(const SegmentReader& r, DocId d,
                                            KeyRead how = KeyRead::Doc) {
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column, r.lookup_column(kKey));
  KEST_TRY(check_key(r, *column, d, how));
  if (how == KeyRead::Doc) return column_values(*column, d);
  std::vector<std::string> out;
  if (const std::optional<uint32_t> o = column->dense_ordinal(d)) {
    out.push_back("k:" + std::string(column->ordinal_to_string(*o).value()));
  }
  return out;
}

TEST(LazyReads, LookupColumnAgreesWithTheWholeColumnAndReadsLittle) {
  const SegmentReader whole = SegmentReader::open(segment_bytes()).value();
  const columnar::ColumnReader all = whole.column(kKey).value().value();
  const SegmentReader lazy = SegmentReader::open(segment_bytes()).value();
  for (DocId d : {DocId{17}, DocId{1500}, DocId{kDocs - 1}}) {
    EXPECT_EQ(lookup_key(lazy, d).value(), column_values(all, d)) << d;
  }
  const ComponentBytes* c = lazy.component_bytes(ComponentKind::Columnar).value();
  EXPECT_LT(c->verified_blocks(), block_checksums::block_count(c->size(), kBlock) / 10);
  for (DocId d = 0; d < kDocs + 2; ++d) {
    ASSERT_EQ(lookup_key(lazy, d).value(), column_values(all, d)) << d;
  }
  // Counting present documents opens the column without reading its values.
  const SegmentReader counting = SegmentReader::open(segment_bytes()).value();
  EXPECT_EQ(counting.present_count(kKey, PresenceSource::Column).value(), kDocs);
  const ComponentBytes* counted = counting.component_bytes(ComponentKind::Columnar).value();
  EXPECT_LT(counted->verified_blocks(), 6u);
}

// Threads reading ids from one fresh reader at once load and verify each
// block once between them and all read what the whole column holds.
TEST(LazyReads, ConcurrentLookupsAgree) {
  const SegmentReader whole = SegmentReader::open(segment_bytes()).value();
  const columnar::ColumnReader all = whole.column(kKey).value().value();
  const SegmentReader lazy = SegmentReader::open(segment_bytes()).value();
  std::vector<std::thread> threads;
  std::vector<size_t> wrong(6, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (DocId d = static_cast<DocId>(t); d < kDocs; d += 3) {
        const Result<std::vector<std::string>> got = lookup_key(lazy, d);
        if (!got || *got != column_values(all, d)) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<size_t>(wrong.size(), 0));
  // The same documents read by one thread verify as many blocks.
  const SegmentReader one = SegmentReader::open(segment_bytes()).value();
  for (DocId d = 0; d < kDocs; ++d) ASSERT_TRUE(lookup_key(one, d).has_value());
  EXPECT_EQ(lazy.component_bytes(ComponentKind::Columnar).value()->verified_blocks(),
            one.component_bytes(ComponentKind::Columnar).value()->verified_blocks());
}

// A byte flipped in the key column's absent bitmap, ordinals or dictionary:
// a document's lookup fails exactly when it asks for the damaged block
// (every lookup, when the directory or opening asks for it). An id read
// asks for no block of the absent bitmap, so damage there fails only the
// reads that consult it.
TEST(LazyReads, DamagedColumnBlockFailsOnlyTheLookupsThatTouchIt) {
  const SegmentReader intact = SegmentReader::open(segment_bytes()).value();
  const Span columnar = component_span(intact.header(), ComponentKind::Columnar);
  // Past the count and the column's header: a document's absent bit.
  const uint64_t absent_bit_of_doc_1600 = 2 + 7 + 1600 / 8;
  for (const KeyRead how : {KeyRead::Doc, KeyRead::Id}) {
    const KeyBlocks blocks = key_blocks(intact, how);
    for (const uint64_t at : {columnar.length / 3, columnar.length / 2, columnar.length - 5, 3ul,
                              absent_bit_of_doc_1600}) {
      const uint64_t damaged = at / kBlock;
      SCOPED_TRACE("component byte " + std::to_string(at) +
                   (how == KeyRead::Doc ? ", doc read" : ", id read"));
      std::vector<uint8_t> bad = segment_bytes();
      bad[columnar.offset + at] ^= 0x10;
      const SegmentReader r = SegmentReader::open(std::move(bad)).value();
      size_t failed = 0;
      for (DocId d = 0; d < kDocs; ++d) {
        const bool touches = blocks.opening.contains(damaged) || blocks.docs[d].contains(damaged);
        const Result<std::vector<std::string>> got = lookup_key(r, d, how);
        ASSERT_EQ(got.has_value(), !touches) << d;
        if (!got) {
          ++failed;
          EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
          EXPECT_NE(got.error().message().find("component Columnar checksum mismatch"),
                    std::string::npos);
        } else {
          EXPECT_EQ(*got, lookup_key(intact, d, how).value());
        }
      }
      if (at == absent_bit_of_doc_1600 && how == KeyRead::Id) {
        EXPECT_EQ(failed, 0u);
      } else {
        EXPECT_GE(failed, 1u);
      }
      // The whole column is one read: it fails for any damage inside it, on
      // every call (opened columns are kept, failures are not: a kept failure
      // would read as a segment without the column).
      for (int call = 0; call < 2; ++call) {
        const Result<std::optional<columnar::ColumnReader>> whole = r.column(kKey);
        ASSERT_FALSE(whole.has_value()) << call;
        EXPECT_EQ(whole.error().kind(), ErrorKind::IndexCorrupted);
      }
    }
  }
}

// A page of ids read together (dense_keywords): documents in any order,
// repeated or past the end, each as its own lookup reads it; damage fails
// exactly the documents whose reads touch it and leaves the others' ids
// right.
TEST(LazyReads, APageOfIdsReadTogetherAgreesWithLookups) {
  const SegmentReader intact = SegmentReader::open(segment_bytes()).value();
  std::vector<DocId> docs;
  for (DocId d = 0; d < kDocs; d += 7) docs.push_back((d * 13) % kDocs);
  docs.insert(docs.end(), {DocId{5}, DocId{5}, DocId{kDocs}, DocId{kDocs + 9}});
  const auto read_page = [&](const SegmentReader& r) {
    const columnar::ColumnReader column = r.lookup_column(kKey).value().value();
    return r.dense_keywords(column, docs);
  };
  {
    const SegmentReader fresh = SegmentReader::open(segment_bytes()).value();
    const auto page = read_page(fresh);
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(docs[i]);
      const std::vector<std::string> want = lookup_key(intact, docs[i], KeyRead::Id).value();
      ASSERT_TRUE(page[i].has_value());
      EXPECT_EQ(page[i]->has_value(), !want.empty());
      if (*page[i]) {
        EXPECT_EQ("k:" + **page[i], want[0]);
      }
    }
  }
  const Span columnar = component_span(intact.header(), ComponentKind::Columnar);
  const KeyBlocks blocks = key_blocks(intact, KeyRead::Id);
  // The first and last blocks one document of the page reads: its ordinal
  // and its term's block, whichever lies first.
  const std::set<uint64_t>& one = blocks.docs[docs[3]];
  for (const uint64_t at : {columnar.length / 3, columnar.length / 2, *one.begin() * kBlock + 1,
                            *one.rbegin() * kBlock + 1}) {
    SCOPED_TRACE("component byte " + std::to_string(at));
    std::vector<uint8_t> bad = segment_bytes();
    bad[columnar.offset + at] ^= 0x10;
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    const auto page = read_page(r);
    size_t failed = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      const bool touches = d < kDocs && blocks.docs[d].contains(at / kBlock);
      ASSERT_EQ(page[i].has_value(), !touches) << d;
      if (!page[i]) {
        ++failed;
        EXPECT_EQ(page[i].error().kind(), ErrorKind::IndexCorrupted);
      } else if (*page[i]) {
        EXPECT_EQ("k:" + **page[i], lookup_key(intact, d, KeyRead::Id).value()[0]);
      }
    }
    EXPECT_GE(failed, 1u);
  }
}

// Read from the index file, the first page of ids keeps no block: each is
// copied out and verified, not loaded into the component's pages; later
// pages load and keep them. Either reads the ids memory holds.
TEST(LazyReads, APageOfIdsFromTheFileKeepsNoBlock) {
  const kest::testing::TempDir dir;
  const std::string path = dir.file("index.kest");
  {
    auto writer = storage::SingleFileDirectory::create(path).value();
    ASSERT_TRUE(writer->write_segment(SegmentId(6), segment_bytes()).has_value());
    ASSERT_TRUE(writer->commit().has_value());
  }
  const auto storage = storage::SingleFileDirectory::open(path).value();
  const SegmentReader r = SegmentReader::open(storage->open_segment(SegmentId(6)).value()).value();
  const SegmentReader memory = SegmentReader::open(segment_bytes()).value();
  const std::vector<DocId> docs = {2999, 17, 1500, 18, 17, 0};
  const columnar::ColumnReader column = r.lookup_column(kKey).value().value();
  const ComponentBytes* c = r.component_bytes(ComponentKind::Columnar).value();
  const uint64_t opened = c->verified_blocks();
  const columnar::ColumnReader in_memory = memory.lookup_column(kKey).value().value();
  const auto want = memory.dense_keywords(in_memory, docs);
  for (int page_number = 0; page_number < 2; ++page_number) {
    SCOPED_TRACE(page_number);
    const auto page = r.dense_keywords(column, docs);
    if (page_number == 0) {
      EXPECT_EQ(c->verified_blocks(), opened);
    } else {
      EXPECT_GT(c->verified_blocks(), opened);
    }
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(docs[i]);
      ASSERT_TRUE(page[i].has_value());
      EXPECT_EQ(page[i].value(), want[i].value());
      EXPECT_TRUE(page[i]->has_value());
    }
  }
}

// Three keyword columns, the ids' between two others: a lookup of the ids
// walks the directory as far as their column, so damage in the column
// after them leaves every id read working (and fails the reads of that
// column), while damage in the header of the column before fails them.
TEST(LazyReads, ALookupWalksTheDirectoryOnlyAsFarAsItsColumn) {
  const FieldId first(0);
  const FieldId ids(1);
  const FieldId last(2);
  constexpr uint32_t kFew = 400;
  const mapping::Mapping m = make_mapping({FieldMapping::with_defaults("a", FieldKind::Keyword),
                                           FieldMapping::with_defaults("id", FieldKind::Keyword),
                                           FieldMapping::with_defaults("z", FieldKind::Keyword)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(7), m).value();
  const auto id_of = [](DocId d) { return "doc-" + std::to_string(d * 7919 % 100003); };
  for (DocId d = 0; d < kFew; ++d) {
    const std::string values[3] = {"a-" + std::to_string(d % 13), id_of(d),
                                   "z-" + std::to_string(d % 17)};
    std::vector<FieldTokens> toks;
    DocumentFields stores;
    for (uint16_t f = 0; f < 3; ++f) {
      toks.push_back({FieldId(f), tokens({values[f].c_str()})});
      stores.columns.push_back({FieldId(f), columnar::ColumnValue::keyword(values[f]).value()});
    }
    b.add_document(toks, "{}");
    b.mark_root();
    b.add_stores(d, std::move(stores));
  }
  const std::vector<uint8_t> intact =
      builder::assemble_segment(std::move(b).into_parts().value(), kBlock).value();
  const SegmentReader whole = SegmentReader::open(intact).value();
  const Span columnar = component_span(whole.header(), ComponentKind::Columnar);
  const std::vector<columnar::ColumnEntry> entries =
      columnar::ColumnarReader::open(whole.component(ComponentKind::Columnar).value().value())
          .value()
          .entries();
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries[1].field, ids);

  const auto read_id = [&](const SegmentReader& r, DocId d) -> Result<std::string> {
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column, r.lookup_column(ids));
    KEST_TRY(r.check_dense_ordinal(*column, d));
    return std::string(column->ordinal_to_string(column->dense_ordinal(d).value()).value());
  };
  struct Case {
    const char* what;
    uint64_t at;  // component byte flipped
    bool ids_readable;
  };
  const Case cases[] = {
      {"type of the column after", entries[2].start + 2, true},
      {"middle of the column after", (entries[2].start + entries[2].end) / 2, true},
      {"type of the column before", entries[0].start + 2, false},
      // Past its header and absent bitmap: the counts that give its end.
      {"dictionary header of the column before", entries[0].start + 7 + kFew / 8 + 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = intact;
    bad[columnar.offset + c.at] ^= 0x10;
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    // Not the last documents: their ordinals share a block with the next
    // column's header.
    for (const DocId d : {DocId{0}, DocId{1}, DocId{kFew / 2}}) {
      const Result<std::string> got = read_id(r, d);
      ASSERT_EQ(got.has_value(), c.ids_readable) << d;
      if (got) {
        EXPECT_EQ(*got, id_of(d));
      } else {
        EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
      }
    }
    const Result<std::optional<columnar::ColumnReader>> after = r.column(last);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(r.column(first).has_value(), c.ids_readable);
  }
}

// The store reads the blocks of the documents asked for; damage in one
// document's stored block fails the documents of that block only.
TEST(LazyReads, DocumentStoreReadsAndVerifiesDocumentByDocument) {
  const SegmentReader whole = SegmentReader::open(segment_bytes()).value();
  const store::DocStoreReader all =
      store::DocStoreReader::open(whole.component(ComponentKind::DocStore).value().value())
          .value();
  const SegmentReader lazy = SegmentReader::open(segment_bytes()).value();
  const store::DocStoreReader docs = lazy.doc_store().value();
  EXPECT_EQ(docs.get(1234).value(), all.get(1234).value());
  const ComponentBytes* c = lazy.component_bytes(ComponentKind::DocStore).value();
  EXPECT_LT(c->verified_blocks(), block_checksums::block_count(c->size(), kBlock) / 10);
  for (DocId d = 0; d < kDocs + 1; ++d) ASSERT_EQ(docs.get(d).value(), all.get(d).value()) << d;

  const Span store = component_span(whole.header(), ComponentKind::DocStore);
  const store::DocEntry victim = all.doc_entry(2000).value();
  const store::BlockEntry block = all.block_entry(victim.block).value();
  std::vector<uint8_t> bad = segment_bytes();
  bad[store.offset + block.offset + block.stored_length / 2] ^= 0x02;
  const SegmentReader r = SegmentReader::open(std::move(bad)).value();
  const store::DocStoreReader damaged = r.doc_store().value();
  const uint64_t damaged_block = (block.offset + block.stored_length / 2) / kBlock;
  for (DocId d = 0; d < kDocs; ++d) {
    const store::DocEntry e = all.doc_entry(d).value();
    const store::BlockEntry b = all.block_entry(e.block).value();
    const bool touches = b.offset / kBlock <= damaged_block &&
                         damaged_block <= (b.offset + b.stored_length - 1) / kBlock;
    const Result<std::optional<std::string>> got = damaged.get(d);
    ASSERT_EQ(got.has_value(), !touches) << d;
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
  EXPECT_FALSE(damaged.get(2000).has_value());
}

// Norms are verified per field when handed out: damage in the title's
// norms fails the title's norms and index entry, not term lookups nor the
// body's norms.
TEST(LazyReads, NormsAreVerifiedWhenTheirFieldIsHandedOut) {
  const SegmentReader intact = SegmentReader::open(segment_bytes()).value();
  const Span inverted = component_span(intact.header(), ComponentKind::Inverted);
  const std::span<const uint8_t> component =
      intact.component(ComponentKind::Inverted).value().value();
  const inverted::norms::FieldNormsReader title = intact.field_norms(kTitle).value().value();
  const uint64_t title_at = static_cast<uint64_t>(title.bytes().data() - component.data());

  const SegmentReader fresh = SegmentReader::open(segment_bytes()).value();
  ASSERT_TRUE(fresh.term_state(kBody, "odd").value().has_value());
  const ComponentBytes* c = fresh.component_bytes(ComponentKind::Inverted).value();
  const uint64_t before = c->verified_blocks();
  ASSERT_TRUE(fresh.field_norms(kBody).value().has_value());
  EXPECT_GE(c->verified_blocks(), before + kDocs / kBlock - 1);

  std::vector<uint8_t> bad = segment_bytes();
  bad[inverted.offset + title_at + kDocs / 2] ^= 0x01;
  const SegmentReader r = SegmentReader::open(std::move(bad)).value();
  EXPECT_TRUE(r.term_state(kTitle, "t").value().has_value());
  EXPECT_TRUE(r.field_norms(kBody).has_value());
  const auto norms = r.field_norms(kTitle);
  ASSERT_FALSE(norms.has_value());
  EXPECT_EQ(norms.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_FALSE(r.field_index(kTitle).has_value());
}

// A field's dictionary is opened when the field is first used: a title
// dictionary that a faulty writer left unreadable (its checksums hold)
// fails the title's reads and a read of the whole component, not the body's
// term lookups, norms and index entry, nor the list of indexed fields.
TEST(LazyReads, AFieldsEntryIsOpenedWhenTheFieldIsFirstUsed) {
  SegmentParts parts = make_parts();
  const std::vector<inverted::InvertedField> entries =
      inverted::decode_inverted_component(parts.inverted).value();
  std::vector<FieldId> ids;
  const inverted::InvertedField* title_entry = nullptr;
  for (const inverted::InvertedField& e : entries) {
    ids.push_back(e.field);
    if (e.field == kTitle) title_entry = &e;
  }
  ASSERT_NE(title_entry, nullptr);
  // The dictionary's first byte is its format version.
  const auto at = static_cast<size_t>(title_entry->dictionary.data() - parts.inverted.data());
  parts.inverted[at] = 0xee;
  const SegmentReader r =
      SegmentReader::open(builder::assemble_segment(parts, kBlock).value()).value();

  EXPECT_EQ(r.indexed_field_ids().value(), ids);
  EXPECT_TRUE(r.term_state(kBody, "odd").value().has_value());
  EXPECT_EQ(r.field_norms(kBody).value().value().count(), kDocs);
  EXPECT_TRUE(r.field_index(kBody).value().has_value());
  const auto title = r.term_state(kTitle, "t");
  ASSERT_FALSE(title.has_value());
  EXPECT_EQ(title.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_FALSE(r.field_norms(kTitle).has_value());
  const auto whole = r.component(ComponentKind::Inverted);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), title.error().message());
}

// The field directory is walked only as far as the field looked for: a
// directory entry that no longer fits the component (damage behind valid
// checksums) fails the lookups of its field, of fields absent from the
// segment and of all fields at once, not those of the fields before it.
TEST(LazyReads, TheDirectoryIsWalkedOnlyAsFarAsTheFieldLookedFor) {
  SegmentParts parts = make_parts();
  const std::vector<inverted::InvertedField> entries =
      inverted::decode_inverted_component(parts.inverted).value();
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries.back().field, kKey);
  // The key entry's postings length, just before its postings.
  const auto at = static_cast<size_t>(entries.back().postings.data() - parts.inverted.data()) - 4;
  for (size_t i = 0; i < 4; ++i) parts.inverted[at + i] = 0xff;
  const SegmentReader r =
      SegmentReader::open(builder::assemble_segment(parts, kBlock).value()).value();

  EXPECT_TRUE(r.term_state(kBody, "odd").value().has_value());
  EXPECT_TRUE(r.term_state(kTitle, "t").value().has_value());
  EXPECT_EQ(r.field_norms(kBody).value().value().count(), kDocs);
  for (const FieldId field : {kKey, FieldId(9)}) {
    const auto state = r.term_state(field, "doc-0");
    ASSERT_FALSE(state.has_value()) << field.value;
    EXPECT_EQ(state.error().kind(), ErrorKind::IndexCorrupted);
  }
  EXPECT_FALSE(r.indexed_field_ids().has_value());
  EXPECT_FALSE(r.component(ComponentKind::Inverted).has_value());
  // The fields before it still read, after the failed walks too.
  EXPECT_TRUE(r.term_state(kTitle, "t").value().has_value());
}

}  // namespace
}  // namespace kest::segment
