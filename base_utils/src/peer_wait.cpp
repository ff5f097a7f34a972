#include "base_utils/peer_wait.hpp"

namespace dodidod::base_utils {
namespace {

thread_local PeerWaitObserver* t_observer = nullptr;
thread_local int t_depth = 0;
// The observer told of the outermost wait, told of its end as well.
thread_local PeerWaitObserver* t_told = nullptr;

}  // namespace

void observe_peer_waits(PeerWaitObserver* observer) { t_observer = observer; }

PeerWait::PeerWait() {
  if (t_depth++ > 0) return;
  t_told = t_observer;
  if (t_told != nullptr) t_told->peer_wait_begins();
}

PeerWait::~PeerWait() {
  if (--t_depth > 0) return;
  if (t_told != nullptr) t_told->peer_wait_ends();
  t_told = nullptr;
}

}  // namespace dodidod::base_utils
