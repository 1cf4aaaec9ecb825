// Owners for the GObject and GLib references the shell holds: a std::unique_ptr whose deleter drops
// the one reference it owns, so no reference is counted by hand.
//
// How an owner gets its reference is said where it is made, as the GLib documentation says it:
//
//   auto settings = adopt<GObjectPtr>(webkit_settings_new());  // (transfer full): ours already
//   auto js = retain<GObjectPtr>(jsc_value_get_context(value));  // (transfer none): take a new one
//   auto bytes = adopt<GBytesPtr>(g_bytes_new_static(data, size));
//
// A reference handed to a function that takes it over (transfer full) leaves its owner at that call:
//
//   webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
//
// A GError (or any other) out-parameter fills an owner through out():
//
//   GErrorPtr error;
//   if (!g_file_load_contents(file, nullptr, &contents, &size, nullptr, out(error))) ...
//
// Kinds of WebKit's own (boxed types with their own unref) are declared beside their use with
// Releaser, as the GLib kinds are here.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell::internal {

// Drops an object's reference; takes a new one for retain().
struct ObjectReleaser {
  void operator()(gpointer object) const { g_object_unref(object); }
  static gpointer acquire(gpointer object) { return g_object_ref(object); }
};

// Drops a reference of a kind with its own unref (or free) function; a kind that can be shared also
// names its ref function, for retain(). (A pack, not a null default: under the sanitizers a function's
// address is no constant to compare.)
template <class T, void (*Release)(T*), T* (*... Acquire)(T*)>
  requires(sizeof...(Acquire) <= 1)
struct Releaser {
  void operator()(T* p) const { Release(p); }
  static T* acquire(T* p) requires(sizeof...(Acquire) == 1) { return (Acquire(p), ...); }
};

struct CharsReleaser {
  void operator()(char* text) const { g_free(text); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectReleaser>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<GBytes, g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<GError, g_error_free>>;
using GUriPtr = std::unique_ptr<GUri, Releaser<GUri, g_uri_unref>>;
using GSourcePtr = std::unique_ptr<GSource, Releaser<GSource, g_source_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, Releaser<GMainContext, g_main_context_unref, g_main_context_ref>>;
// A string the caller must g_free.
using GCharsPtr = std::unique_ptr<char, CharsReleaser>;

// Takes over a reference the caller already owns (a `transfer full` result). A null pointer gives
// an empty owner.
template <template <class> class Owner, class T>
Owner<T> adopt(T* p) {
  return Owner<T>(p);
}
template <class Owner>
Owner adopt(typename Owner::pointer p) {
  return Owner(p);
}

// Takes a new reference on an object the caller only borrows (`transfer none`).
// REQUIRES: `p` is not null.
template <template <class> class Owner, class T>
Owner<T> retain(T* p) {
  return Owner<T>(static_cast<T*>(Owner<T>::deleter_type::acquire(p)));
}
template <class Owner>
Owner retain(typename Owner::pointer p) {
  return Owner(Owner::deleter_type::acquire(p));
}

// An out-parameter (`T**`) that fills `owner` when the full expression around it ends, so the owner
// must not be read inside that expression. The function sees null, as GLib's out-parameters must;
// whatever the owner held before is dropped for what the function gave (null included).
template <class Owner>
class OutParam {
 public:
  explicit OutParam(Owner& owner) : owner_(owner) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { owner_.reset(raw_); }
  operator typename Owner::pointer *() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
OutParam<Owner> out(Owner& owner) {
  return OutParam<Owner>(owner);
}

}  // namespace shell::internal
