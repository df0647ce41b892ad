#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace utils {

// A shared library opened at run time (dlopen), closed on destruction.
class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound at once and none made global; the error is the
  // loader's text, which names the library.
  static common::Result<std::unique_ptr<SharedLibrary>> Open(const std::string& soname);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Points `*fn` at the function `symbol`; on failure the loader's text, which names the symbol.
  template <typename F>
  common::Error Resolve(const char* symbol, F** fn) const {
    void* address = nullptr;
    common::Error e = resolve(symbol, &address);
    if (!e) *fn = reinterpret_cast<F*>(address);
    return e;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  common::Error resolve(const char* symbol, void** address) const;

  void* handle_;
};

// A client library that is loaded the first time it is needed and then kept for the program's
// life, with the functions the program calls resolved into one table, `Api`.
// `resolve(library, &api)` fills the table and returns the first symbol that is missing.
template <typename Api>
class LazyLibrary {
 public:
  using Resolver = common::Error (*)(const SharedLibrary& library, Api* api);
  LazyLibrary(std::string soname, Resolver resolve)
      : soname_(std::move(soname)), resolve_(resolve) {}

  // The table, loading the library on the first call. When it cannot be loaded, null and the
  // reason in `*error`; the next call tries again, so a library installed later is picked up.
  const Api* Get(common::Error* error) {
    if (library_) return &api_;
    auto opened = SharedLibrary::Open(soname_);
    if (opened.error) {
      *error = opened.error;
      return nullptr;
    }
    Api api;
    if (common::Error e = resolve_(*opened.value, &api)) {
      *error = e;
      return nullptr;
    }
    api_ = api;
    library_ = std::move(opened.value);
    return &api_;
  }

  // True on the first call only: a failure to load is reported once per run.
  bool FirstReport() {
    const bool first = !reported_;
    reported_ = true;
    return first;
  }

  const std::string& soname() const { return soname_; }

 private:
  std::string soname_;
  Resolver resolve_;
  std::unique_ptr<SharedLibrary> library_;
  Api api_{};
  bool reported_ = false;
};

}  // namespace utils
