/*
 * Factories, text forms and message bounding for KestError. Each factory that takes text passes
 * every field through bounded(), which cuts the field to kMaxFieldBytes so that the kind words
 * around it still fit. display() then cuts the assembled text once more to kMaxMessageBytes.
 * debug() shows the variant name with its fields quoted and escaped. os_description supplies the
 * OS text for Io and for OutOfMemory thread failures.
 */
#include "core/error.h"

#include <cstring>

namespace kest {

namespace {

// The OS text followed by the number, so that the code survives even when the text is vague: code
// 2 gives "<text> (os error 2)".
std::string os_description(int code) {
  char buf[256];
  // The GNU variant may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Quoted, escaped debug form of a text.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char* kHex = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}


// The most bytes a field of an error keeps: the message limit less room for
// the words that go around a field, the display's kind ("segment format
// requires migration: ") and the Python layer's context ("invalid mapping:
// invalid query: ", "bulk item {i}: "), so that a cut falls inside the
// field and its note reaches the caller.
constexpr size_t kMaxFieldBytes = kMaxMessageBytes - 100;

// Applies the same cut as cut_message, at the smaller field limit.
std::string bounded(std::string text) { return cut_message(std::move(text), kMaxFieldBytes); }

}  // namespace

std::string cut_message(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const std::string note = " ... (message cut, " + std::to_string(text.size()) + " bytes)";
  // With limit 2000 and a 5000-byte text, the note " ... (message cut, 5000 bytes)" is 30 bytes,
  // so cut starts at 1970. The loop then steps back over UTF-8 continuation bytes (10xxxxxx) so
  // that the text ends before a whole character.
  size_t cut = limit > note.size() ? limit - note.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += note;
  return text;
}

KestError KestError::io(int errno_value) {
  return KestError(ErrorKind::Io, os_description(errno_value), {}, {}, errno_value);
}
// The context goes in front of the OS text, and the joined result is bounded as a single field.
KestError KestError::io(int errno_value, std::string_view context) {
  return KestError(ErrorKind::Io,
                   bounded(std::string(context) + ": " + os_description(errno_value)), {}, {},
                   errno_value);
}
KestError KestError::io_text(std::string description) {
  return KestError(ErrorKind::Io, bounded(std::move(description)));
}
KestError KestError::index_not_found(std::string what) {
  return KestError(ErrorKind::IndexNotFound, bounded(std::move(what)));
}
KestError KestError::corrupted(std::string what) {
  return KestError(ErrorKind::IndexCorrupted, bounded(std::move(what)));
}
KestError KestError::writer_locked() { return KestError(ErrorKind::WriterLocked); }
// Each of the three fields is bounded on its own, so the joined display can still run past the
// message limit; display() catches that.
KestError KestError::schema_conflict(std::string field, std::string expected, std::string actual) {
  return KestError(ErrorKind::SchemaConflict, bounded(std::move(field)),
                   bounded(std::move(expected)), bounded(std::move(actual)));
}
KestError KestError::unsupported_query(std::string what) {
  return KestError(ErrorKind::UnsupportedQuery, bounded(std::move(what)));
}
KestError KestError::invalid_query(std::string what) {
  return KestError(ErrorKind::InvalidQuery, bounded(std::move(what)));
}
KestError KestError::invalid_value(std::string what) {
  return KestError(ErrorKind::InvalidValue, bounded(std::move(what)));
}
KestError KestError::transaction_active() { return KestError(ErrorKind::TransactionActive); }
KestError KestError::query_behavior_difference(std::string feature, std::string difference) {
  return KestError(ErrorKind::QueryBehaviorDifference, bounded(std::move(feature)),
                   bounded(std::move(difference)));
}
KestError KestError::segment_format_migration_required(std::string what) {
  return KestError(ErrorKind::SegmentFormatMigrationRequired, bounded(std::move(what)));
}
KestError KestError::segment_format_unknown(std::string what) {
  return KestError(ErrorKind::SegmentFormatUnknown, bounded(std::move(what)));
}

KestError KestError::out_of_memory(int errno_value) noexcept {
  return KestError(ErrorKind::OutOfMemory, {}, {}, {}, errno_value);
}

// A second cut is needed because the kind prefix, and for SchemaConflict three bounded fields, are
// added after the per-field cut.
std::string KestError::display() const { return cut_message(display_whole()); }

std::string KestError::display_whole() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + a_;
    case ErrorKind::IndexNotFound: return "index not found: " + a_;
    case ErrorKind::IndexCorrupted: return "index corrupted: " + a_;
    case ErrorKind::WriterLocked: return "another writer holds the lock";
    case ErrorKind::SchemaConflict:
      return "schema conflict on field '" + a_ + "': expected " + b_ + ", got " + c_;
    case ErrorKind::UnsupportedQuery: return "unsupported query type: " + a_;
    case ErrorKind::InvalidQuery: return "invalid query: " + a_;
    case ErrorKind::InvalidValue: return "invalid value: " + a_;
    case ErrorKind::TransactionActive:
      return "cannot use index.add() while a transaction is active on this thread "
             "\xE2\x80\x94 use txn.add() instead";
    case ErrorKind::QueryBehaviorDifference: return a_ + ": " + b_;
    case ErrorKind::SegmentFormatMigrationRequired:
      return "segment format requires migration: " + a_;
    case ErrorKind::SegmentFormatUnknown: return "unknown segment format: " + a_;
    case ErrorKind::OutOfMemory:
      // A nonzero number marks a thread that failed to start, as opposed to a failed allocation.
      if (os_error_ != 0) {
        return "out of memory: cannot start a thread: " + os_description(os_error_);
      }
      return "out of memory: a memory allocation failed";
  }
  // Reached only for a value outside the listed enumerators, such as a byte cast to ErrorKind.
  return "unknown error";
}

// Kinds without text show the bare name. Io and OutOfMemory with an OS number show only that code
// in Rust-like Os { code: n } form. Every other kind shows its fields quoted.
std::string KestError::debug() const {
  std::string name(error_kind_name(kind_));
  switch (kind_) {
    case ErrorKind::WriterLocked:
    case ErrorKind::TransactionActive:
      return name;
    case ErrorKind::OutOfMemory:
      return os_error_ != 0 ? name + "(Os { code: " + std::to_string(os_error_) + " })" : name;
    case ErrorKind::Io:
      if (os_error_ != 0) {
        return name + "(Os { code: " + std::to_string(os_error_) + " })";
      }
      return name + "(" + quoted(a_) + ")";
    case ErrorKind::SchemaConflict:
      return name + " { field: " + quoted(a_) + ", expected: " + quoted(b_) +
             ", actual: " + quoted(c_) + " }";
    case ErrorKind::QueryBehaviorDifference:
      return name + " { feature: " + quoted(a_) + ", difference: " + quoted(b_) + " }";
    default:
      return name + "(" + quoted(a_) + ")";
  }
}

// The names match the enumerator spellings exactly; "Unknown" covers any value outside them.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::IndexNotFound: return "IndexNotFound";
    case ErrorKind::IndexCorrupted: return "IndexCorrupted";
    case ErrorKind::WriterLocked: return "WriterLocked";
    case ErrorKind::SchemaConflict: return "SchemaConflict";
    case ErrorKind::UnsupportedQuery: return "UnsupportedQuery";
    case ErrorKind::InvalidQuery: return "InvalidQuery";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::TransactionActive: return "TransactionActive";
    case ErrorKind::QueryBehaviorDifference: return "QueryBehaviorDifference";
    case ErrorKind::SegmentFormatMigrationRequired: return "SegmentFormatMigrationRequired";
    case ErrorKind::SegmentFormatUnknown: return "SegmentFormatUnknown";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
  }
  return "Unknown";
}

}  // namespace kest
