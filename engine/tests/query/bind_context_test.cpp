/*
 * Tests how BindContext tracks the enclosing nested field while a query is bound. enter_nested
 * returns a guard that sets the scope and brings back the previous one when the guard is
 * destroyed, so scopes nest like the guards. nested_field accepts a nested path only when it lies
 * under the current scope. At the root, or after entering nullopt, any path is accepted. Each
 * context keeps its own scope, even when several share a searcher.
 */
#include "query/bind_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "searcher_fixture.h"

namespace kest::query {
namespace {

using mapping::FieldKind;
using testing::SearcherFixture;

// "commentsx.y" shares the text "comments" but is not under the path "comments", so the check must
// compare whole path parts.
SearcherFixture nested_fixture() {
  return SearcherFixture(std::vector<testing::FieldSpec>{
      {"comments", FieldKind::Nested},          // 0
      {"comments.replies", FieldKind::Nested},  // 1
      {"commentsx.y", FieldKind::Nested},       // 2
      {"title", FieldKind::Text},               // 3
  });
}

// Turns a result into "ok" or its error message, so failures compare as text.
std::string message(const Result<FieldId>& r) { return r ? "ok" : r.error().message(); }

TEST(BindContext, NestedScopesFollowTheGuardsAndCheckPaths) {
  SearcherFixture f = nested_fixture();
  BindContext context(f.searcher());
  EXPECT_EQ(context.nested_scope(), std::nullopt);
  // With no scope, any nested path resolves.
  EXPECT_EQ(context.nested_field("nested", "commentsx.y").value(), FieldId(2));
  {
    NestedScopeGuard outer = context.enter_nested(FieldId(0));
    EXPECT_EQ(context.nested_scope(), FieldId(0));
    EXPECT_EQ(context.nested_field("nested", "comments.replies").value(), FieldId(1));
    EXPECT_EQ(message(context.nested_field("nested", "commentsx.y")),
              "nested: \"commentsx.y\" is not under the enclosing nested path \"comments\"");
    {
      NestedScopeGuard inner = context.enter_nested(FieldId(1));
      EXPECT_EQ(context.nested_scope(), FieldId(1));
      {
        // reverse_nested: back to the root level, where any path goes.
        NestedScopeGuard root = context.enter_nested(std::nullopt);
        EXPECT_EQ(context.nested_scope(), std::nullopt);
        EXPECT_TRUE(context.nested_field("nested", "commentsx.y").has_value());
      }
      EXPECT_EQ(context.nested_scope(), FieldId(1));
    }
    EXPECT_EQ(context.nested_scope(), FieldId(0));
    // A moved guard leaves the scope once, when the guard it moved to drops.
    std::optional<NestedScopeGuard> moved;
    {
      NestedScopeGuard first = context.enter_nested(FieldId(1));
      // Moving the guard leaves the scope set; the moved-from guard's destruction does not leave
      // it.
      moved.emplace(std::move(first));
    }
    EXPECT_EQ(context.nested_scope(), FieldId(1));
    // Dropping the guard that received the move restores scope 0.
    moved.reset();
    EXPECT_EQ(context.nested_scope(), FieldId(0));
  }
  EXPECT_EQ(context.nested_scope(), std::nullopt);
}

TEST(BindContext, ContextsOnOneSearcherKeepTheirOwnScopes) {
  SearcherFixture f = nested_fixture();
  BindContext a(f.searcher());
  BindContext b(f.searcher());
  // Entering a scope on a changes only a's scope and checks; b can still resolve a path that a
  // rejects.
  NestedScopeGuard scope = a.enter_nested(FieldId(0));
  EXPECT_EQ(a.nested_scope(), FieldId(0));
  EXPECT_EQ(b.nested_scope(), std::nullopt);
  EXPECT_TRUE(b.nested_field("nested", "commentsx.y").has_value());
  EXPECT_FALSE(a.nested_field("nested", "commentsx.y").has_value());
}

}  // namespace
}  // namespace kest::query
