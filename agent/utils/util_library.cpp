#include "agent/utils/util_library.h"

#include <dlfcn.h>

namespace utils {
namespace {

common::Error loaderError(const char* fallback) {
  const char* text = ::dlerror();
  return common::Error(text != nullptr ? text : fallback);
}

}  // namespace

common::Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::string& soname) {
  common::Result<std::unique_ptr<SharedLibrary>> r;
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    r.error = loaderError(soname.c_str());
    return r;
  }
  r.value.reset(new SharedLibrary(handle));
  return r;
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

common::Error SharedLibrary::resolve(const char* symbol, void** address) const {
  ::dlerror();
  *address = ::dlsym(handle_, symbol);
  if (*address == nullptr) return loaderError(symbol);
  return {};
}

}  // namespace utils
