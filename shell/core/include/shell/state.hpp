// Managed state: values of the application and of its plugins, looked up by their type.
//
// One value per type. Registering a type that is managed already is a broken invariant of the
// program and fatal; looking up a type that is not managed is fatal too (try_get() asks instead).
// Values live as long as the process; a value shared across threads guards itself.
//
//   registry.manage(ConnectorRegistry{});
//   ConnectorRegistry& connectors = registry.get<ConnectorRegistry>();
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace shell {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Any thread. Fatal: "state of type {T} is managed already".
  template <class T>
  void manage(T value) {
    insert(typeid(T), std::make_shared<T>(std::move(value)));
  }

  // Any thread. The value, or nullptr when T is not managed.
  template <class T>
  T* try_get() const {
    return static_cast<T*>(find(typeid(T)));
  }

  // Any thread. Fatal: "state of type {T} is not managed".
  template <class T>
  T& get() const {
    return *static_cast<T*>(find_or_die(typeid(T)));
  }

 private:
  void insert(const std::type_info& type, std::shared_ptr<void> value);
  void* find(const std::type_info& type) const;
  void* find_or_die(const std::type_info& type) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The readable name of a type, for fatal messages ("quorvel::ConnectorRegistry").
std::string type_display_name(const std::type_info& type);

}  // namespace shell
