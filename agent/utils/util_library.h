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

// Declares `Table`, a struct with one pointer for each function that LIST(X) names (as X(name)),
// typed as the function's declaration, and `Table::Resolve(library, &table)`, which looks each up
// by its own name and returns the first that is missing.
#define SORVANE_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
#define SORVANE_LIBRARY_RESOLVE(name) \
  if (!e) e = library.Resolve(#name, &table->name);
#define SORVANE_LIBRARY_TABLE(Table, LIST)                                            \
  struct Table {                                                                      \
    LIST(SORVANE_LIBRARY_FIELD)                                                       \
    static common::Error Resolve(const utils::SharedLibrary& library, Table* table) { \
      common::Error e;                                                                \
      LIST(SORVANE_LIBRARY_RESOLVE)                                                   \
      return e;                                                                       \
    }                                                                                 \
  }

// A client library that is loaded the first time it is needed and then kept for the program's
// life, with the functions the program calls resolved into one table, `Api` (declared with
// SORVANE_LIBRARY_TABLE).
template <typename Api>
class LazyLibrary {
 public:
  explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}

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
    if (common::Error e = Api::Resolve(*opened.value, &api)) {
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
  std::unique_ptr<SharedLibrary> library_;
  Api api_{};
  bool reported_ = false;
};

}  // namespace utils
