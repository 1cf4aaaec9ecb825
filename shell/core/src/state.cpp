/*
 * Keeps one value per C++ type behind a reader-writer lock: insert() takes it exclusively, find()
 * shares it. A duplicate insert or a miss in find_or_die() ends in fatal(), with a readable type
 * name where demangling works.
 */
#include "shell/state.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

#include "shell/fatal.hpp"

namespace shell {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  // __cxa_demangle returns a malloc'd buffer that the caller must free.
  std::free(demangled);
  return name;
}

void StateRegistry::insert(const std::type_info& type, std::shared_ptr<void> value) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = values_.try_emplace(std::type_index(type), std::move(value));
  if (!inserted) {
    // Released first, so that fatal() runs without the registry locked.
    lock.unlock();
    fatal("state of type " + type_display_name(type) + " is managed already");
  }
}

void* StateRegistry::find(const std::type_info& type) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(std::type_index(type));
  return it == values_.end() ? nullptr : it->second.get();
}

void* StateRegistry::find_or_die(const std::type_info& type) const {
  void* value = find(type);
  if (value == nullptr) fatal("state of type " + type_display_name(type) + " is not managed");
  return value;
}

}  // namespace shell
