#pragma once
// An event that calls its handlers in the order they were added. Handlers are
// the addresses of callables their owners keep alive until removed. Not
// locked: handlers are added and removed while nothing raises the event.

#include <algorithm>
#include <functional>
#include <vector>

namespace Messaging {

template <typename T>
class IEvent {
 public:
  using Handler = std::function<void(const T&)>;
  virtual ~IEvent() = default;
  // The same handler may be added twice; it is then called twice.
  virtual void Add(const Handler* handler) = 0;
  // Removes the first entry of that handler, if any.
  virtual void Remove(const Handler* handler) = 0;
};

template <typename T>
class Event : public IEvent<T> {
 public:
  using typename IEvent<T>::Handler;

  void Add(const Handler* handler) override { m_handlers.push_back(handler); }
  void Remove(const Handler* handler) override {
    if (auto it = std::find(m_handlers.begin(), m_handlers.end(), handler); it != m_handlers.end())
      m_handlers.erase(it);
  }
  // An empty callable fails with std::bad_function_call.
  void Raise(const T& value) const {
    for (const Handler* handler : m_handlers)
      if (handler) (*handler)(value);
  }

 private:
  std::vector<const Handler*> m_handlers;
};

}  // namespace Messaging
