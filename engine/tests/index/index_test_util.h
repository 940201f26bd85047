#pragma once

// What the index module's tests share: JSON from text and back, and a small
// index to work on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "index/index.h"
#include "storage/file_io.h"

namespace kest::index::testing {

inline json::Value doc(std::string_view text) { return json::parse(text).value(); }
inline std::string text(const json::Value& v) { return json::to_string(v); }

// A text field "title" and a long field "n".
inline constexpr std::string_view kTitleAndNumberBody =
    R"({"mappings":{"properties":{"title":{"type":"text"},"n":{"type":"long"}}}})";

// A new index at `path`, its file calls going through `io` when one is given.
inline std::unique_ptr<Index> create_index(const std::string& path, std::string_view body,
                                           storage::FileIo* io = nullptr) {
  auto created = io ? Index::test_create_with_io(path, doc(body), *io)
                    : Index::create_from_json(path, doc(body));
  EXPECT_TRUE(created.has_value()) << created.error().display();
  return created ? std::move(created).value() : nullptr;
}

}  // namespace kest::index::testing
