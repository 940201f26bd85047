#include "writer/user_metadata.h"

#include <limits>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "mapping/mapping_json.h"
#include "storage/commit_checks.h"

namespace kest::writer {
namespace {

constexpr uint8_t kJsonOnlyMarker = '{';

KestError invalid_metadata(std::string_view detail) {
  return KestError::corrupted("invalid mapping metadata: " + std::string(detail));
}

// The mapping and settings of one stored JSON document. A document that
// parses as JSON but is not a mapping this engine writes is damage too: the
// file, not a caller, supplied it.
Result<UserMetadata> read_document(std::string_view text) {
  Result<json::Value> doc = json::parse(text, ErrorKind::IndexCorrupted);
  if (!doc) return invalid_metadata(doc.error().message());
  Result<mapping::Mapping> parsed = mapping::from_json(*doc);
  if (!parsed) return invalid_metadata(parsed.error().display());
  return UserMetadata{std::move(parsed).value(), analysis_of(*doc), {}};
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A blob that opens with "{" is the JSON-only form unless it reads as the
// length-prefixed form: a JSON length whose lowest byte is 0x7B also opens
// with "{", and that form's document itself starts with "{" at offset 4.
// A JSON-only document cannot pass this test below ~150 MB, since its bytes
// 1 to 3 are printable and make the would-be length that large.
bool is_length_prefixed(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  const uint64_t json_length = load_le32(bytes.data());
  return json_length > 0 && 4 + json_length <= bytes.size() && bytes[4] == kJsonOnlyMarker;
}

}  // namespace

Result<std::vector<uint8_t>> encode_user_metadata(const mapping::Mapping& mapping,
                                                  const json::Value* analysis,
                                                  const deletion::DeletionMap& deletions) {
  const json::Value document =
      analysis != nullptr ? mapping::to_json(mapping, *analysis) : mapping::to_json(mapping);
  const std::string text = json::to_string(document);
  const std::vector<uint8_t> deleted = deletions.to_bytes();
  constexpr uint64_t kMaxPart = std::numeric_limits<uint32_t>::max();
  if (text.size() > kMaxPart) {
    return KestError::io_text("failed to serialize mapping: the JSON document is " +
                              std::to_string(text.size()) + " bytes, more than a u32 length holds");
  }
  if (deleted.size() > kMaxPart) {
    return KestError::io_text("failed to serialize mapping: the deletion map is " +
                              std::to_string(deleted.size()) +
                              " bytes, more than a u32 length holds");
  }
  ByteWriter out(8 + text.size() + deleted.size());
  out.u32_le(static_cast<uint32_t>(text.size()));
  out.bytes(text);
  out.u32_le(static_cast<uint32_t>(deleted.size()));
  out.bytes(deleted);
  return out.take();
}

Result<UserMetadata> parse_user_metadata(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  if (n == 0) return UserMetadata{};
  // Every form a writer ever wrote takes at least four bytes (a JSON length,
  // or a JSON document naming its mappings). Fewer are damage: read as
  // "nothing committed yet" they would open the index without its mapping
  // and deletions, and the next commit would store that for good.
  if (n < 4) {
    return invalid_metadata(std::to_string(n) +
                            " bytes hold neither a JSON document nor its length");
  }
  if (bytes[0] == kJsonOnlyMarker && !is_length_prefixed(bytes)) {
    return read_document(as_text(bytes));
  }

  const uint64_t json_length = load_le32(bytes.data());
  if (4 + json_length > n) {
    return invalid_metadata("declared length " + std::to_string(json_length) +
                            " exceeds the " + std::to_string(n - 4) + " bytes that follow");
  }
  KEST_ASSIGN_OR_RETURN(UserMetadata out, read_document(as_text(bytes.subspan(4, json_length))));

  const uint64_t at = 4 + json_length;
  // Blobs of an earlier form end with the JSON: they hold no deletions.
  if (at == n) return out;
  std::span<const uint8_t> deleted = bytes.subspan(at);
  uint64_t uncovered = 0;
  if (n - at >= 4) {
    const uint64_t deleted_length = load_le32(bytes.data() + at);
    // A length that overruns the blob is read as the start of a bare map,
    // the form blobs had before the length field existed.
    if (8 + json_length + deleted_length <= n) {
      deleted = bytes.subspan(at + 4, deleted_length);
      uncovered = n - (8 + json_length + deleted_length);
    }
  }
  KEST_ASSIGN_OR_RETURN(out.deletions, deletion::DeletionMap::from_bytes(deleted));
  // Every writer ends the blob with the map. Bytes past its declared length
  // are a map the length no longer covers (a length of 0 before a real map
  // reads as no deletions): reading them as nothing would bring deleted
  // documents back, and the next commit would keep that.
  if (uncovered != 0) {
    return KestError::corrupted("deletion map of " + std::to_string(deleted.size()) +
                                " bytes followed by " + std::to_string(uncovered) +
                                " bytes its length does not cover");
  }
  return out;
}

Result<UserMetadata> committed_user_metadata(const storage::SingleFileDirectory& dir) {
  KEST_TRY(storage::check_user_metadata(dir.has_commit(), dir.user_metadata()));
  return parse_user_metadata(dir.user_metadata());
}

std::optional<json::Value> analysis_of(const json::Value& document) {
  const json::Object* top = document.if_object();
  if (top == nullptr) return std::nullopt;
  const json::Value* settings = top->if_contains("settings");
  if (settings == nullptr || !settings->is_object()) return std::nullopt;
  const json::Value* analysis = settings->get_object().if_contains("analysis");
  if (analysis == nullptr) return std::nullopt;
  return *analysis;
}

}  // namespace kest::writer
