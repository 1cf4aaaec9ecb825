// The owners of GObject and GLib references: adopting takes no reference, retaining takes one,
// every owner drops exactly the one it holds, and a release hands it on untouched.
#include "gobject_ptr.hpp"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace shell::internal {
namespace {

// An object whose finalization is counted.
struct Watched {
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  int finalized = 0;
  Watched() {
    g_object_weak_ref(
        object, [](gpointer data, GObject*) { ++static_cast<Watched*>(data)->finalized; }, this);
  }
  guint refs() const { return finalized == 0 ? g_atomic_int_get(&object->ref_count) : 0; }
};

TEST(GObjectOwners, AnObjectOwnerDropsTheReferenceItWasGiven) {
  struct Case {
    const char* name;
    GObjectPtr<GObject> (*own)(GObject*);
    guint refs_while_owned;  // the test's own reference included, when it keeps one
    bool test_keeps_one;
  };
  const Case cases[] = {
      {"adopt", [](GObject* o) { return adopt<GObjectPtr>(o); }, 1, false},
      {"retain", [](GObject* o) { return retain<GObjectPtr>(o); }, 2, true},
  };
  for (const Case& c : cases) {
    Watched watched;
    {
      GObjectPtr<GObject> owner = c.own(watched.object);
      EXPECT_EQ(owner.get(), watched.object) << c.name;
      EXPECT_EQ(watched.refs(), c.refs_while_owned) << c.name;
    }
    EXPECT_EQ(watched.finalized, c.test_keeps_one ? 0 : 1) << c.name;
    if (c.test_keeps_one) {
      EXPECT_EQ(watched.refs(), 1u) << c.name;
      g_object_unref(watched.object);
      EXPECT_EQ(watched.finalized, 1) << c.name;
    }
  }
}

TEST(GObjectOwners, AReleasedReferenceGoesToItsTakerAndIsDroppedOnce) {
  Watched watched;
  auto owner = adopt<GObjectPtr>(watched.object);
  GObject* handed = owner.release();  // as to a function that takes it over
  EXPECT_EQ(owner.get(), nullptr);
  EXPECT_EQ(watched.refs(), 1u);
  g_object_unref(handed);
  EXPECT_EQ(watched.finalized, 1);
}

// Bytes whose data is counted when freed: the GLib kinds go through the same adopt and retain.
using SharedBytesPtr = std::unique_ptr<GBytes, Releaser<GBytes, g_bytes_unref, g_bytes_ref>>;

TEST(GObjectOwners, AKindWithItsOwnUnrefIsDroppedOnceWhetherAdoptedOrRetained) {
  int freed = 0;
  GBytes* bytes = g_bytes_new_with_free_func(
      "data", 4, [](gpointer count) { ++*static_cast<int*>(count); }, &freed);
  {
    auto shared = retain<SharedBytesPtr>(bytes);
    {
      auto last = adopt<GBytesPtr>(bytes);  // the first reference
    }
    EXPECT_EQ(freed, 0) << "the retained reference keeps the bytes";
    EXPECT_EQ(g_bytes_get_size(shared.get()), 4u);
  }
  EXPECT_EQ(freed, 1);
}

TEST(GObjectOwners, AnErrorOutParameterFillsItsOwnerAndReplacesWhatItHeld) {
  const std::string missing = std::string(g_get_tmp_dir()) + "/quorvel-gobject-ptr-test-missing";
  std::remove(missing.c_str());
  const std::string present = std::string(g_get_tmp_dir()) + "/quorvel-gobject-ptr-test-present";
  ASSERT_TRUE(g_file_set_contents(present.c_str(), "x", 1, nullptr));

  struct Case {
    const char* name;
    const std::string& path;
    bool loads;
  };
  const Case cases[] = {{"failure", missing, false}, {"success", present, true}};
  for (const Case& c : cases) {
    // An error from an earlier call, as a loop that reuses its owner has.
    auto error = adopt<GErrorPtr>(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "earlier"));
    GCharsPtr contents;
    const bool loaded = g_file_get_contents(c.path.c_str(), out(contents), nullptr, out(error));
    EXPECT_EQ(loaded, c.loads) << c.name;
    if (c.loads) {
      EXPECT_EQ(error, nullptr) << c.name;
      ASSERT_NE(contents, nullptr) << c.name;
      EXPECT_STREQ(contents.get(), "x") << c.name;
    } else {
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) << error->message;
      EXPECT_EQ(contents, nullptr) << c.name;
    }
  }
  std::remove(present.c_str());
}

}  // namespace
}  // namespace shell::internal
