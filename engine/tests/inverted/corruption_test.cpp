// Damaged bytes given to every decoder of the component: truncations at every
// offset, bit flips in every byte, and huge counts. Each must end in an
// IndexCorrupted error or a clean end, never a crash, an out-of-bounds read
// (run under ASan), a hang or a huge allocation.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/postings_cursor.h"
#include "inverted/term_dict.h"
#include "inverted/transducer/crc32c.h"
#include "inverted/transducer/term_dict_builder.h"
#include "inverted/varint_kernels.h"
#include "allocation_watch.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted {
namespace {

using kest::testing::AllocationWatch;
using postings::PostingCursor;
using term_dict::TermDict;

// Reads a list every way there is; answers whether every reader either
// succeeded or reported damage. The iteration caps turn a hang into a failure.
void read_list_every_way(std::span<const uint8_t> bytes) {
  // Positions read for every entry, and for every other one.
  for (uint64_t every = 1; every <= 2; ++every) {
    PostingCursor cursor = PostingCursor::open(bytes);
    DocId d = 0;
    DocId previous = 0;
    uint32_t tf = 0;
    std::vector<uint32_t> positions;
    for (uint64_t steps = 0; cursor.read(d, tf); ++steps) {
      ASSERT_LT(steps, bytes.size()) << "more postings than bytes";
      ASSERT_TRUE(steps == 0 || d > previous) << "documents must rise";
      previous = d;
      if (steps % every == 0 && cursor.positions(tf).read_into(positions) && cursor.has_positions()) {
        ASSERT_EQ(positions.size(), tf);
      }
    }
    ASSERT_FALSE(cursor.read(d, tf));
  }
  auto reader = postings::PositionPostingListReader::open(bytes);
  if (reader) {
    std::vector<uint32_t> positions;
    uint64_t steps = 0;
    while (true) {
      auto doc = reader->next_into(positions);
      if (!doc) {
        EXPECT_EQ(doc.error().kind(), ErrorKind::IndexCorrupted);
        break;
      }
      if (!doc->has_value()) break;
      ASSERT_LT(++steps, bytes.size());
    }
  }
  auto table = postings::BlockTable::parse(bytes);
  if (table && table->has_value()) {
    (void)(*table)->data_offsets();
    auto impacts = (*table)->impacts_reader();
    std::vector<postings::Impact> pairs;
    for (uint32_t k = 0; k < (*table)->block_count() && k < 100000; ++k) {
      if (!impacts.next_block(pairs)) break;
    }
  }
  (void)postings::largest_tf(bytes);
}

std::vector<std::vector<uint8_t>> sample_lists() {
  std::mt19937_64 rng(17);
  const auto model = testing::random_postings(rng, 160);  // two blocks
  const auto small = testing::random_postings(rng, 40);
  return {testing::encode_block_max(model), testing::encode_positions(model),
          testing::encode_plain(small, 0),   testing::encode_positions(small),
          testing::encode_split(model),      testing::encode_split(small)};
}

TEST(Corruption, TruncatedListsAreReportedNotMisread) {
  for (const auto& list : sample_lists()) {
    for (size_t cut = 0; cut < list.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::vector<uint8_t> prefix(list.begin(), list.begin() + static_cast<long>(cut));
      read_list_every_way(prefix);
      // A strict prefix of one list lacks postings it announces (below 5
      // bytes it reads as an empty list): the cursor must say so.
      if (cut >= postings::kListHeaderSize) {
        PostingCursor cursor = PostingCursor::open(prefix);
        DocId d = 0;
        uint32_t tf = 0;
        while (cursor.read(d, tf)) {
        }
        EXPECT_TRUE(cursor.corrupted());
      }
    }
  }
}

// How a cursor's full read of a list ended.
enum class ListOutcome { Refused, Damaged, Read };

// Reads an exact-size copy of the bytes (so that ASan catches a read past
// their end): the header, then every posting and its positions. A header
// refusal must be IndexCorrupted (the cursor then reads nothing); damage must
// end the cursor as exhausted with corrupted() set, or show in an entry's
// positions; a read that ends cleanly must have given as many rising
// documents as the list announces, each with, for positions lists, as many
// positions as its frequency.
ListOutcome read_to_end(std::span<const uint8_t> bytes) {
  const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  const Result<postings::ListHeader> header = postings::parse_list_header(copy);
  PostingCursor cursor = PostingCursor::open(copy);
  if (!header) {
    EXPECT_EQ(header.error().kind(), ErrorKind::IndexCorrupted);
    DocId d = 0;
    uint32_t tf = 0;
    EXPECT_FALSE(cursor.read(d, tf)) << "a refused header must read as empty";
    return ListOutcome::Refused;
  }
  uint64_t read = 0;
  bool positions_damaged = false;
  DocId d = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  while (cursor.read(d, tf)) {
    if (++read > copy.size()) {
      ADD_FAILURE() << "more postings than bytes";
      break;
    }
    const Result<void> got = cursor.positions(tf).read_into(positions);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
      positions_damaged = true;
    } else if (cursor.has_positions()) {
      EXPECT_EQ(positions.size(), tf);
    }
  }
  EXPECT_FALSE(cursor.read(d, tf));
  if (cursor.corrupted()) {
    EXPECT_LE(read, header->doc_freq);
    return ListOutcome::Damaged;
  }
  EXPECT_EQ(read, header->doc_freq) << "a clean end must follow the announced count";
  return positions_damaged ? ListOutcome::Damaged : ListOutcome::Read;
}

TEST(Corruption, FlippedBytesInListsAreSurvived) {
  std::map<ListOutcome, int> outcomes;
  for (const auto& list : sample_lists()) {
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      // One flip per byte, the kind rotating: low bit, continuation bit, all.
      static constexpr uint8_t kMasks[] = {0x01, 0x80, 0xff};
      auto damaged = list;
      damaged[i] ^= kMasks[i % 3];
      read_list_every_way(damaged);
      ++outcomes[read_to_end(damaged)];
    }
  }
  // Lists carry no checksum, so a flip in a frequency or a delta reads as
  // another list; but flips in headers, tables and varint continuation bits
  // must be caught, both when the list opens and while it is read.
  EXPECT_GT(outcomes[ListOutcome::Refused], 0);
  EXPECT_GT(outcomes[ListOutcome::Damaged], 0);
  EXPECT_GT(outcomes[ListOutcome::Read], 0);
}

TEST(Corruption, HugeCountsAllocateNothing) {
  using kest::testing::from_hex;
  const std::vector<std::vector<uint8_t>> lists = {
      from_hex("ffffffff 00 00 01 05 02"),              // plain list announcing 2^32 - 1
      from_hex("ffffffff 03 00 ffffffff0f 01"),         // a tf of 2^32 - 1 positions
      from_hex("05000000 03 00 ffffff7f 00 00"),        // positions count beyond the bytes
      from_hex("ffffffff 02 ffff"),                     // block count with no table
  };
  // The lists are a few bytes long; a buffer sized by a count they announce
  // would take gigabytes. What reading them may allocate is small and fixed.
  constexpr size_t kSmallAllocation = 64 * 1024;
  for (const auto& list : lists) {
    SCOPED_TRACE(kest::testing::to_hex(list));
    AllocationWatch watch;
    read_list_every_way(list);
    EXPECT_NE(read_to_end(list), ListOutcome::Read);
    EXPECT_LE(watch.largest(), kSmallAllocation);
  }
  // The watch sees an allocation of that size (through a pointer the
  // compiler cannot see through, so that it is not elided).
  void* (*volatile allocate)(std::size_t) = &::operator new;
  AllocationWatch watch;
  ::operator delete(allocate(kSmallAllocation + 1));
  EXPECT_EQ(watch.largest(), kSmallAllocation + 1);
}

// The inverted merge hands what the positions reader gives straight to the
// writers, whose preconditions must not be reachable from damaged bytes.
TEST(Corruption, PositionsReaderRefusesWhatTheWritersWouldRefuse) {
  using kest::testing::from_hex;
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"repeated document", "02000000 03 05 01 07 00 01 07"},
      {"document without positions", "01000000 03 05 00"},
      {"documents wrapping past 2^32", "02000000 03 feffffff0f 01 00 05 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    auto reader = postings::PositionPostingListReader::open(bytes).value();
    std::vector<uint32_t> positions;
    Result<std::optional<DocId>> doc = std::optional<DocId>();
    do {
      doc = reader.next_into(positions);
    } while (doc && doc->has_value());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), ErrorKind::IndexCorrupted);
    // The queries' cursor ends those lists as damaged too, or skips positions
    // it is not asked for: it must never report the repeated or wrapped
    // document.
    PostingCursor cursor = PostingCursor::open(bytes);
    DocId d = 0;
    DocId last = 0;
    uint32_t tf = 0;
    for (bool first = true; cursor.read(d, tf); first = false) {
      EXPECT_TRUE(first || d > last);
      last = d;
    }
  }
}

std::vector<uint8_t> small_dictionary() {
  std::map<std::string, uint64_t> keys;
  for (int i = 0; i < 40; ++i) keys["w" + std::to_string(i * 37)] = static_cast<uint64_t>(i) * 9;
  for (int c = 0; c < 40; ++c) {
    keys[std::string("x") + static_cast<char>('0' + c)] = 1000u + static_cast<uint64_t>(c);
  }
  keys[""] = 0;
  keys["\xc3\xa9t\xc3\xa9"] = 5000;
  term_dict::TermDictBuilder builder;
  for (const auto& [k, v] : keys) builder.add(k, v);
  return std::move(builder).finish();
}

class AnyPrefixAutomaton {
 public:
  int entry_state() const { return 1; }
  int step(int s, uint8_t b) const { return s == 0 || b == 'q' ? 0 : s + 1; }
  bool accepts(int s) const { return s > 2; }
  bool viable(int s) const { return s != 0; }
};

template <typename T>
bool value_or_corrupted(const Result<T>& r) {
  return r.has_value() || r.error().kind() == ErrorKind::IndexCorrupted;
}

// How reading a dictionary every way ended; the terms of a clean walk.
struct DictOutcome {
  enum Kind { Refused, Damaged, Read } kind = Read;
  std::vector<std::pair<std::string, uint64_t>> walked;
};

// Opens an exact-size copy of the bytes (so that ASan catches a read past
// their end) and reads it every way. Every failure must be IndexCorrupted; a
// walk that ends cleanly yields strictly rising terms, no more than the
// dictionary announces.
DictOutcome read_dictionary_every_way(std::span<const uint8_t> bytes) {
  const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  DictOutcome out;
  auto dict = TermDict::open(copy);
  if (!dict) {
    EXPECT_EQ(dict.error().kind(), ErrorKind::IndexCorrupted);
    out.kind = DictOutcome::Refused;
    return out;
  }
  auto damaged = [&](bool clean) {
    if (!clean) out.kind = DictOutcome::Damaged;
  };
  for (const char* term : {"", "w0", "w37", "x5", "\xc3\xa9t\xc3\xa9", "zz"}) {
    const auto found = dict->get(term);
    EXPECT_TRUE(value_or_corrupted(found)) << found.error().display();
    damaged(found.has_value());
  }
  auto walk = dict->walk();
  while (true) {
    const Result<bool> more = walk.next();
    EXPECT_TRUE(value_or_corrupted(more)) << more.error().display();
    if (!more) {
      damaged(false);
      break;
    }
    if (!*more) break;
    std::string term(as_chars(walk.term()));
    if (!out.walked.empty()) {
      EXPECT_LT(out.walked.back().first, term);
    }
    out.walked.emplace_back(std::move(term), walk.output());
    if (out.walked.size() > dict->key_count()) {
      ADD_FAILURE() << "the walk yields more terms than the dictionary holds";
      break;
    }
  }
  for (const char* prefix : {"w", ""}) {
    const auto listed = dict->prefix_iter(prefix);
    EXPECT_TRUE(value_or_corrupted(listed)) << listed.error().display();
    damaged(listed.has_value());
  }
  const auto accepted = term_dict::collect_automaton(*dict, AnyPrefixAutomaton());
  EXPECT_TRUE(value_or_corrupted(accepted)) << accepted.error().display();
  damaged(accepted.has_value());
  // The outputs-only walk checks the bytes as the term walk does (which,
  // unlike collect_automaton, takes terms as bytes, not text).
  uint64_t terms = 0;
  const auto visited = term_dict::visit_automaton(
      *dict, AnyPrefixAutomaton(), [&terms](std::span<const uint8_t>, uint64_t) -> Result<void> {
        ++terms;
        return ok();
      });
  uint64_t outputs = 0;
  const auto counted = term_dict::visit_automaton_outputs(
      *dict, AnyPrefixAutomaton(), [&outputs](uint64_t) -> Result<void> {
        ++outputs;
        return ok();
      });
  EXPECT_TRUE(value_or_corrupted(counted)) << counted.error().display();
  EXPECT_EQ(counted.has_value(), visited.has_value());
  EXPECT_EQ(outputs, terms);
  return out;
}

TEST(Corruption, TruncatedAndFlippedDictionariesAreSurvived) {
  const auto dict = small_dictionary();
  const DictOutcome intact = read_dictionary_every_way(dict);
  ASSERT_EQ(intact.kind, DictOutcome::Read);
  ASSERT_EQ(intact.walked.size(), 82u);
  // A strict prefix lacks its footer: it cannot read as the dictionary.
  for (size_t cut = 0; cut < dict.size(); ++cut) {
    SCOPED_TRACE(cut);
    const DictOutcome out = read_dictionary_every_way(
        std::vector<uint8_t>(dict.begin(), dict.begin() + static_cast<long>(cut)));
    if (cut > 0) {
      EXPECT_NE(out.kind, DictOutcome::Read);
    }
  }
  std::map<DictOutcome::Kind, int> outcomes;
  for (size_t i = 0; i < dict.size(); ++i) {
    for (uint8_t mask : std::initializer_list<uint8_t>{0x01, 0x10, 0x80, 0xff}) {
      SCOPED_TRACE(std::to_string(i) + " ^ " + std::to_string(mask));
      auto damaged = dict;
      damaged[i] ^= mask;
      ++outcomes[read_dictionary_every_way(damaged).kind];
    }
  }
  // The checksum is the container's to verify; without it, flips in outputs
  // or labels read as another dictionary, but flips in the footer and in node
  // headers and addresses must be caught.
  EXPECT_GT(outcomes[DictOutcome::Refused], 0);
  EXPECT_GT(outcomes[DictOutcome::Damaged], 0);
}

// A chain of nodes each with two transitions to the node below it describes
// 2^levels terms in a few hundred bytes; a walk must stop at the key count or
// its step budget instead of running for ever.
std::vector<uint8_t> exponential_dictionary(int levels, uint64_t key_count) {
  std::vector<uint8_t> bytes(transducer::kHeaderSize, 0);
  bytes[0] = 3;
  uint64_t below = transducer::kEmptyFinalAddress;
  for (int i = 0; i < levels; ++i) {
    const transducer::NodeTransition t[] = {{'a', 0, below}, {'b', 1, below}};
    below = transducer::write_node(bytes, false, 0, t);
  }
  for (uint64_t v : {key_count, below}) {
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  const uint32_t crc = transducer::mask_crc(transducer::crc32c(bytes));
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  return bytes;
}

TEST(Corruption, WalksOfExplodingDictionariesStop) {
  const auto bytes = exponential_dictionary(60, 10);
  const TermDict dict = TermDict::open(bytes).value();
  EXPECT_TRUE(dict.get(std::string(60, 'b')).value().has_value());

  auto walk = dict.walk();
  Result<bool> more = true;
  int yielded = 0;
  while (more && *more) {
    more = walk.next();
    if (more && *more) ++yielded;
  }
  ASSERT_FALSE(more);
  EXPECT_EQ(yielded, 10);
  EXPECT_EQ(more.error().message(), "invalid FST data in term dictionary");

  // Accepts nothing but never gives up: only the step budget can stop it.
  class NeverAccepts {
   public:
    int entry_state() const { return 1; }
    int step(int, uint8_t) const { return 1; }
    bool accepts(int) const { return false; }
    bool viable(int) const { return true; }
  };
  auto none = term_dict::collect_automaton(dict, NeverAccepts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::IndexCorrupted);
}

TEST(Corruption, InvertedComponentTruncationsAndFlips) {
  std::mt19937_64 rng(23);
  const auto model = testing::random_postings(rng, 20);
  const auto list = testing::encode_positions(model);
  term_dict::TermDictBuilder builder;
  builder.add("only", 0);
  const auto dict = std::move(builder).finish();
  norms::FieldNormsWriter norms(FieldId(3));
  for (int i = 0; i < 30; ++i) norms.push_length(static_cast<uint32_t>(i));
  const auto run = norms.finish();
  InvertedComponentWriter writer;
  writer.add_field(FieldId(3), dict, list, run).value();
  writer.add_field(FieldId(9), dict, list, std::nullopt).value();
  const auto component = std::move(writer).finish();
  ASSERT_EQ(decode_inverted_component(component).value().size(), 2u);

  for (size_t cut = 1; cut < component.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> prefix(component.begin(), component.begin() + static_cast<long>(cut));
    auto fields = decode_inverted_component(prefix);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().kind(), ErrorKind::IndexCorrupted);
  }
  for (size_t i = 0; i < component.size(); ++i) {
    auto damaged = component;
    damaged[i] ^= 0xff;
    auto fields = decode_inverted_component(damaged);
    if (!fields) continue;
    for (const InvertedField& f : *fields) {
      auto d = TermDict::open(f.dictionary);
      if (!d) continue;
      auto offset = d->get("only");
      if (!offset || !offset->has_value()) continue;
      if (auto bytes = f.list_at(**offset)) read_list_every_way(*bytes);
    }
  }
}

}  // namespace
}  // namespace kest::inverted
