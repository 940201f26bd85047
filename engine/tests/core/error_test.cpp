/*
 * Tests KestError's display and debug texts, including the os error number kept behind a context.
 * It also checks how long messages are cut to kMaxMessageBytes on character boundaries. The ids'
 * display and debug forms are covered too. Finally it checks that Result with
 * KEST_ASSIGN_OR_RETURN passes the first error up unchanged.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/ids.h"
#include "core/result.h"
#include "core/utf8.h"

namespace kest {
namespace {

struct DisplayCase {
  const char* name;
  KestError error;
  std::string display;
};

TEST(KestError, DisplayTextsOfEveryVariant) {
  // Each variant's display is a fixed lead-in for its kind followed by its texts. An os error adds
  // the system's text for its number and "(os error N)", after any context.
  // query_behavior_difference joins its two texts with ": " even when both are empty.
  const DisplayCase cases[] = {
      {"io_text", KestError::io_text("failed to fill whole buffer"),
       "I/O error: failed to fill whole buffer"},
      {"io_os", KestError::io(2), "I/O error: No such file or directory (os error 2)"},
      {"io_os_context", KestError::io(17, "cannot create index file 'a.kest'"),
       "I/O error: cannot create index file 'a.kest': File exists (os error 17)"},
      {"not_found", KestError::index_not_found("segment 7"), "index not found: segment 7"},
      {"corrupted", KestError::corrupted("metadata block truncated: need 8 bytes, got 3"),
       "index corrupted: metadata block truncated: need 8 bytes, got 3"},
      {"writer_locked", KestError::writer_locked(), "another writer holds the lock"},
      {"schema", KestError::schema_conflict("title", "text", "long"),
       "schema conflict on field 'title': expected text, got long"},
      {"unsupported", KestError::unsupported_query("foo"), "unsupported query type: foo"},
      {"invalid_query", KestError::invalid_query("x"), "invalid query: x"},
      {"invalid_value", KestError::invalid_value("y"), "invalid value: y"},
      {"txn", KestError::transaction_active(),
       "cannot use index.add() while a transaction is active on this thread \xE2\x80\x94 use "
       "txn.add() instead"},
      {"qbd", KestError::query_behavior_difference("x", "y"), "x: y"},
      {"qbd_empty", KestError::query_behavior_difference("", ""), ": "},
      {"migration", KestError::segment_format_migration_required("v1"),
       "segment format requires migration: v1"},
      {"unknown_format", KestError::segment_format_unknown("v9"), "unknown segment format: v9"},
      {"out_of_memory", KestError::out_of_memory(), "out of memory: a memory allocation failed"},
      {"no_thread", KestError::out_of_memory(11),
       "out of memory: cannot start a thread: Resource temporarily unavailable (os error 11)"},
  };
  // The case name in the trace tells which variant failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(KestError, OsErrorKeepsItsNumberBehindAContext) {
  // A create refused because the file exists must still read as EEXIST to
  // the caller that decides whether the file is its own to remove.
  EXPECT_EQ(KestError::io(17, "cannot create index file 'a.kest'").os_error(), 17);
}

TEST(KestError, FixedTextLengths) {
  // The em dash in the transaction text counts as three UTF-8 bytes of the 93.
  EXPECT_EQ(KestError::transaction_active().display().size(), 93u);
  EXPECT_EQ(KestError::writer_locked().display().size(), 29u);
}

// However a message was built, a 1 MB value in it cannot make a 1 MB error:
// the display text keeps its start, cut on a character boundary, and a note
// of the length, the two within kMaxMessageBytes.
TEST(KestError, ALongTextIsCutShort) {
  const std::string long_text(1'000'000, 'x');
  std::string two_byte;
  for (int i = 0; i < 600'000; ++i) two_byte += "\xC3\xA9";  // é
  // After the leading "a", character boundaries fall on odd offsets, so a cut at an even length
  // would split an é.
  for (const std::string& text : {long_text, "a" + two_byte}) {
    // Every variant that carries text is cut, including those with two or three texts, where each
    // text alone is already far over the limit.
    const KestError errors[] = {
        KestError::io_text(text), KestError::io(2, text), KestError::index_not_found(text),
        KestError::corrupted(text), KestError::schema_conflict(text, text, text),
        KestError::unsupported_query(text), KestError::invalid_query(text),
        KestError::invalid_value(text), KestError::query_behavior_difference(text, text),
        KestError::segment_format_migration_required(text),
        KestError::segment_format_unknown(text)};
    for (const KestError& e : errors) {
      SCOPED_TRACE(error_kind_name(e.kind()));
      const std::string display = e.display();
      EXPECT_LE(display.size(), kMaxMessageBytes);
      // The kept start fills the limit to within 150 bytes, so cutting leaves the message close to
      // full size.
      EXPECT_GE(display.size(), kMaxMessageBytes - 150);
      EXPECT_TRUE(is_utf8(display));
      EXPECT_NE(display.find(" ... (message cut, "), std::string::npos) << display.substr(1800);
    }
    // A one-text error keeps its text's length, and room for the words the
    // Python layer puts in front ("invalid mapping: ").
    const std::string message = KestError::invalid_value(text).message();
    EXPECT_TRUE(message.ends_with(" ... (message cut, " + std::to_string(text.size()) + " bytes)"))
        << message.substr(1800);
    // "invalid mapping: " is 17 bytes, well inside the 64 bytes a message leaves free below the
    // limit.
    EXPECT_LE(message.size(), kMaxMessageBytes - 64);
  }
}

TEST(KestError, CutMessageKeepsWholeCharactersWithinTheLimit) {
  std::string two_byte;
  for (int i = 0; i < 1500; ++i) two_byte += "\xC3\xA9";  // é
  // This note is 30 bytes, as is the one for 2001, so the default limit of 2000 seen in these
  // cases leaves 1970 bytes of text.
  const std::string note = " ... (message cut, 3001 bytes)";
  struct Case {
    const char* name;
    std::string text;
    std::string cut;
  };
  // A text of exactly the limit comes back whole with no note. In "odd start", the "a" plus 1969
  // bytes would end halfway through an é, so only 1968 bytes of é stay and the result is 1999
  // bytes. In "even start", 1970 bytes end right after the 985th é.
  const Case cases[] = {
      {"at the limit", std::string(2000, 'x'), std::string(2000, 'x')},
      {"one past", std::string(2001, 'x'),
       std::string(2000 - 30, 'x') + " ... (message cut, 2001 bytes)"},
      // 1970 bytes of text: after the "a", the 985th é would be split.
      {"odd start", "a" + two_byte, "a" + two_byte.substr(0, 1968) + note},
      {"even start", two_byte + "a", two_byte.substr(0, 1970) + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = cut_message(c.text);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(cut.size(), kMaxMessageBytes);
  }
  // With a limit of 40, the 28-byte note for 50 bytes leaves 12 bytes of text.
  EXPECT_EQ(cut_message(std::string(50, 'y'), 40),
            std::string(12, 'y') + " ... (message cut, 50 bytes)");
}

TEST(KestError, DebugForms) {
  EXPECT_EQ(KestError::writer_locked().debug(), "WriterLocked");
  // Debug forms escape quotes inside texts, and variants with several texts name each field.
  EXPECT_EQ(KestError::corrupted("a\"b").debug(), "IndexCorrupted(\"a\\\"b\")");
  EXPECT_EQ(KestError::schema_conflict("f", "e", "a").debug(),
            "SchemaConflict { field: \"f\", expected: \"e\", actual: \"a\" }");
}

TEST(Ids, DisplayAndDebug) {
  EXPECT_EQ(SegmentId(0).display(), "0");
  EXPECT_EQ(SegmentId(UINT64_MAX).display(), "18446744073709551615");
  EXPECT_EQ(SegmentId(255).debug(), "SegmentId(255)");
  // debug(true) prints the number in hex.
  EXPECT_EQ(SegmentId(255).debug(true), "SegmentId(0xff)");
  EXPECT_EQ(FieldId(3).debug(), "FieldId(3)");
}

// An odd value gives an error, so a chain of halvings fails at the first odd step.
Result<int> half(int v) {
  if (v % 2) return KestError::invalid_value("odd");
  return v / 2;
}
Result<int> quarter(int v) {
  // The macro returns the error at once, so for 6 the second call, half(3), fails and the return
  // below it is never reached.
  KEST_ASSIGN_OR_RETURN(int h, half(v));
  KEST_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().display(), "invalid value: odd");
  // value() on an error throws InternalError instead of returning a value.
  EXPECT_THROW((void)quarter(6).value(), InternalError);
}

}  // namespace
}  // namespace kest
