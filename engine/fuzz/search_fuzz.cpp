// A search request as the user sends it (JSON text), run on a small index of
// every field kind in two segments: parsed, bound and run, then each hit read
// the ways the Python layer reads it (id, source, fields, explanation, inner
// hits, highlights). A bad request is an error; nothing may crash, hang or
// read outside memory.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "exec/highlight.h"
#include "fuzz_input.h"
#include "index/index.h"

namespace {

using namespace kest;

// Both "title" and "t" use the custom "syn" analyzer, which lowercases, drops three stopwords and
// maps two synonym pairs, so text queries on them go through every filter. "items" is nested, with
// a keyword and a long of its own.
constexpr const char* kMapping = R"({
  "mappings": {"properties": {
    "title": {"type": "text", "analyzer": "syn"},
    "body": {"type": "text"},
    "t": {"type": "text", "analyzer": "syn"},
    "tag": {"type": "keyword"},
    "a": {"type": "keyword"},
    "n": {"type": "long"},
    "x": {"type": "double"},
    "when": {"type": "date"},
    "ok": {"type": "boolean"},
    "at": {"type": "geo_point"},
    "area": {"type": "geo_shape"},
    "v": {"type": "dense_vector", "dims": 3},
    "items": {"type": "nested", "properties": {
      "name": {"type": "keyword"}, "n": {"type": "long"}}}}},
  "settings": {"analysis": {
    "analyzer": {"syn": {"type": "custom", "tokenizer": "standard",
                         "filter": ["lowercase", "stops", "syns"]}},
    "filter": {"stops": {"type": "stop", "stopwords": ["the", "of", "a"]},
               "syns": {"type": "synonym", "synonyms": ["quick, fast", "fox, vixen"]}}}}
})";

// Sixteen words, picked by index modulo 16. They include the stopwords and both sides of each
// synonym pair, so the indexed text holds terms that the analyzer drops or expands.
const char* const kWords[] = {"quick", "brown", "fox", "the", "lazy", "dog", "of", "fast",
                              "hello", "world", "red", "blue", "a", "b", "vixen", "jumps"};
const char* const kTags[] = {"red", "blue", "green", "x", "y"};

// Builds one document as JSON text by string concatenation, with each value derived from i. For i
// = 1 the title has 3 + 1 % 7 = 4 words, at indices 7, 10, 13 and 0: "fast red b quick". No word
// contains a quote, so the text always parses.
std::string document(int i) {
  std::string title;
  std::string body;
  // From 3 to 9 words per field, so texts differ in length as well as content.
  for (int k = 0; k < 3 + i % 7; ++k) {
    title += std::string(k ? " " : "") + kWords[(i * 7 + k * 3) % 16];
    body += std::string(k ? " " : "") + kWords[(i * 5 + k * k) % 16];
  }
  // i * 37 % 101 lies in [0, 100], so n lies in [-20, 80]. For i = 0 that gives -20, and for i = 1
  // it gives 17.
  const std::string n = std::to_string(i * 37 % 101 - 20);
  // The month is "0" followed by 1..9 and the day is "1" followed by 0..9, so every date has
  // two-digit parts. std::to_string prints doubles with six decimals, which is still a JSON
  // number. Each document gets two nested items, and the second is named q for odd i and r for
  // even i.
  return R"({"_id":"d)" + std::to_string(i) + R"(","title":")" + title + R"(","body":")" +
         body + R"(","t":")" + kWords[i % 16] + " " + kWords[(i + 3) % 16] +
         R"(","tag":[")" + kTags[i % 5] + R"(",")" + kTags[(i * 3) % 5] + R"("],"a":")" +
         kTags[i % 3] + R"(","n":)" + n + R"(,"x":)" + std::to_string(i % 9 * 0.37) +
         R"(,"when":"2024-0)" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) +
         R"(","ok":)" + (i % 2 ? "true" : "false") + R"(,"at":{"lat":)" +
         std::to_string(52.0 + i % 5 * 0.1) + R"(,"lon":)" + std::to_string(13.0 + i % 4 * 0.1) +
         R"(},"area":{"type":"point","coordinates":[)" + std::to_string(i % 3) + "," +
         std::to_string(i % 4) + R"(]},"v":[)" + std::to_string(i % 3 * 0.5) + "," +
         std::to_string(1 - i % 4 * 0.25) + "," + std::to_string(i % 5) +
         R"(],"items":[{"name":"p","n":)" + std::to_string(i) + R"(},{"name":")" +
         (i % 2 ? "q" : "r") + R"(","n":)" + std::to_string(-i) + "}]}";
}

// Set once inside the_index's initializer and read by remove_index at exit.
std::filesystem::path g_path;

// Registered with atexit, so the index file goes away when the process ends normally.
void remove_index() { std::filesystem::remove(g_path); }

// The function-local static runs its initializer on the first call only, so every later input
// searches the same index. Any setup error aborts, because no input can be judged without the
// index.
index::Index& the_index() {
  static std::unique_ptr<index::Index> idx = [] {
    // The process id in the file name keeps fuzzing processes that run side by side from sharing
    // one file.
    g_path = std::filesystem::temp_directory_path() /
             ("kest_search_fuzz_" + std::to_string(getpid()) + ".kest");
    // Removes a file left behind by an earlier process with the same id before creating the index.
    std::filesystem::remove(g_path);
    std::atexit(remove_index);
    // Prints the error and aborts, so a broken setup never passes for an input that ran cleanly.
    const auto fail = [](const KestError& e) {
      std::fprintf(stderr, "search fuzz index: %s\n", e.message().c_str());
      std::abort();
    };
    auto body = json::parse(kMapping);
    if (!body) fail(body.error());
    auto made = index::Index::create_from_json(g_path.string(), *body);
    if (!made) fail(made.error());
    // Two commits, so that searches span two segments.
    for (int part = 0; part < 2; ++part) {
      std::vector<json::Value> docs;
      // Part 0 holds documents 0..29 and part 1 holds 30..59, so there are 60 documents in all.
      for (int i = part * 30; i < part * 30 + 30; ++i) {
        auto d = json::parse(document(i));
        if (!d) fail(d.error());
        docs.push_back(std::move(*d));
      }
      if (auto r = (*made)->bulk(docs); !r) fail(r.error());
    }
    // Moves the index out of the Result into the static.
    return std::move(*made);
  }();
  return *idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  index::Index& idx = the_index();
  // Parse failures are reported with the InvalidQuery kind; input that is not JSON ends the run
  // before search.
  auto request = json::parse(fuzz::text(data, size), ErrorKind::InvalidQuery);
  if (!request) return 0;
  // Highlights are asked of each hit, apart from the request: the Python
  // layer takes them from a "highlight" member, taken out here the same way.
  std::optional<json::Value> highlight;
  // A request that is not an object is passed to search as it is, and search must reject it with
  // an error.
  if (request->is_object()) {
    json::Object& members = request->get_object();
    if (const json::Value* h = members.if_contains("highlight")) {
      // Copied before the erase, because h points into members.
      highlight = *h;
      members.erase("highlight");
    }
  }
  // Asks for at most ten hits.
  auto results = idx.search(std::move(*request), 10);
  // A request the search refuses ends the run. Only crashes, hangs and bad memory reads count as
  // failures.
  if (!results) return 0;
  const exec::HitOutput& output = results->hit_output();
  for (size_t i = 0; i < results->hits().size(); ++i) {
    exec::results::Hit hit = results->hit(i);
    (void)hit.id();
    (void)hit.source_filtered(output.source);
    // Fields are read only when the request asked for them.
    if (output.fields) (void)hit.fields(*output.fields);
    (void)hit.explain();
    (void)hit.inner_hits();
    (void)hit.highlight("title");
    if (highlight) {
      // A highlight member that does not parse as a config is skipped rather than failing the run.
      if (auto config = exec::highlight::parse_highlight_config(*highlight)) {
        (void)hit.highlight_with_config(*config);
      }
    }
  }
  return 0;
}
