// EventListener: the callbacks of one endpoint for the events it receives
// ("eventrecv"), by event name.
//
// Registering (On) sends nothing: a caller that wants events also subscribes
// with "eventsub". An event reaches only the callbacks of its own name, in
// registration order, one after the other on the calling thread.
//
// Thread safety: all operations may be called from any thread. The lock
// guards the map only and is a leaf; callbacks run outside it, possibly in
// several threads at once for different events (every "eventrecv" request has
// a task of its own), so they guard their own state. A callback may call On
// or Unregister; the change applies from the next event on. A panic in a
// callback ends the delivery of that event (the remaining callbacks are not
// called) and is caught by the request task's guard.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/vps/vps.h"

namespace kuvutil {

class EventListener {
 public:
  using EventFn = std::function<void(const vps::VornEvent& event)>;

  // Registers fn for events named eventName; returns the listener's id (a
  // random v4 UUID; a failing random source panics).
  std::string On(std::string_view eventName, EventFn fn) EXCLUDES(Lock);

  // Removes the listener with that id from eventName's list; other names are
  // not looked at.
  void Unregister(std::string_view eventName, std::string_view id) EXCLUDES(Lock);

  // Calls the callbacks registered for event.Event.
  void RecvEvent(const vps::VornEvent& event) EXCLUDES(Lock);

 private:
  struct singleListener {
    std::string Id;
    EventFn Fn;
  };
  using ListenerList = std::vector<singleListener>;

  // The current list of a name; lists are never changed once published, so
  // a delivery in progress keeps the list it started with.
  std::shared_ptr<const ListenerList> getListeners(std::string_view eventName) EXCLUDES(Lock);

  base::Mutex Lock;
  std::map<std::string, std::shared_ptr<const ListenerList>, std::less<>> Listeners GUARDED_BY(Lock);
};

std::shared_ptr<EventListener> MakeEventListener();

}  // namespace kuvutil
