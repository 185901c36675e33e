/*
 * Keeps the callbacks of each event name in a shared list that is replaced, not edited:
 * registering and removing build a new list under the lock and swap it in, so delivery can walk
 * its own list unlocked.
 */
#include "pkg/kuvutil/eventlistener.h"

#include "pkg/base/uuid.h"

namespace kuvutil {

std::string EventListener::On(std::string_view eventName, EventFn fn) {
  std::string id = base::UUID::NewV4().String();
  base::MutexLock lock(Lock);
  auto& slot = Listeners[std::string(eventName)];
  auto next = slot ? std::make_shared<ListenerList>(*slot) : std::make_shared<ListenerList>();
  next->push_back(singleListener{id, std::move(fn)});
  slot = std::move(next);
  return id;
}

void EventListener::Unregister(std::string_view eventName, std::string_view id) {
  base::MutexLock lock(Lock);
  // An unknown name gets a slot here and is left with an empty list, which RecvEvent walks without
  // calling anything.
  auto& slot = Listeners[std::string(eventName)];
  auto next = std::make_shared<ListenerList>();
  if (slot) {
    for (const singleListener& l : *slot) {
      if (l.Id != id) next->push_back(l);
    }
  }
  slot = std::move(next);
}

std::shared_ptr<const EventListener::ListenerList> EventListener::getListeners(std::string_view eventName) {
  base::MutexLock lock(Lock);
  // Unlike operator[], find adds no entry, so events nobody listens for do not grow the map.
  auto it = Listeners.find(eventName);
  return it == Listeners.end() ? nullptr : it->second;
}

void EventListener::RecvEvent(const vps::VornEvent& event) {
  std::shared_ptr<const ListenerList> list = getListeners(event.Event);
  if (!list) return;
  for (const singleListener& l : *list) l.Fn(event);
}

std::shared_ptr<EventListener> MakeEventListener() { return std::make_shared<EventListener>(); }

}  // namespace kuvutil
