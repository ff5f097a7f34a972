#pragma once
// Waits on a peer (the back end, the database) that a thread of a pool makes.
// Such a wait may last a whole timeout while the thread does nothing; a pool
// whose threads all wait that way would leave local work queued behind them.
// Code marks these waits with a PeerWait scope, and the pool the thread works
// for counts the thread out of its limit while it waits (and starts another
// thread for work that is queued).

namespace dodidod::base_utils {

class PeerWaitObserver {
 public:
  virtual void peer_wait_begins() = 0;
  virtual void peer_wait_ends() = 0;

 protected:
  ~PeerWaitObserver() = default;
};

// Names the observer of the calling thread's waits (null: none), for the life
// of the thread or until named again.
void observe_peer_waits(PeerWaitObserver* observer);

// Marks a wait on a peer for its lifetime; nested scopes count once.
class PeerWait {
 public:
  PeerWait();
  ~PeerWait();
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;
};

}  // namespace dodidod::base_utils
